/*
 * Turns JSON text into values and copies members into typed outputs, reporting failures as errors
 * instead of exceptions. Both Read forms share a lookup that treats a non-object like a missing
 * member, so callers run ExpectObject first where a wrong container must be refused. An output is
 * written only after its checks pass.
 */
#include "devicetools/zemra/json.h"

#include <fmt/format.h>

namespace devicetools::zemra::detail {
namespace {

const json* Member(const json& obj, const char* name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

errors::Error Mismatch(const json& v, std::string_view name, std::string_view want) {
  return errors::Error(fmt::format("member \"{}\": want {}, got {}", name, want, v.type_name()));
}

}  // namespace

errors::Result<json> Parse(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    std::string_view what = e.what();
    // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
    if (size_t p = what.find("] "); !what.empty() && what.front() == '[' && p != what.npos) {
      what.remove_prefix(p + 2);
    }
    // The view points into the exception's text, so it is copied before the handler ends.
    return errors::Fail(std::string(what));
  }
}

errors::Status ExpectObject(const json& v, std::string_view what) {
  if (v.is_object() || v.is_null()) return {};
  return errors::Failf("{}: want an object, got {}", what, v.type_name());
}

errors::Status Read(const json& obj, const char* name, std::string& out) {
  const json* v = Member(obj, name);
  if (v == nullptr) return {};
  if (!v->is_string()) return tl::unexpected(Mismatch(*v, name, "text"));
  out = v->get<std::string>();
  return {};
}

errors::Status Read(const json& obj, const char* name, int& out) {
  const json* v = Member(obj, name);
  if (v == nullptr) return {};
  // A number written as 5.0 is refused too: only JSON integers pass.
  if (!v->is_number_integer()) return tl::unexpected(Mismatch(*v, name, "integer"));
  const auto n = v->get<int64_t>();
  // Without this check 2147483648 would change its value in the narrowing below.
  if (n < INT32_MIN || n > INT32_MAX) return tl::unexpected(Mismatch(*v, name, "integer"));
  out = static_cast<int>(n);
  return {};
}

}  // namespace devicetools::zemra::detail
