/*
 * Keeps header fields under canonical names, so that look-ups ignore letter case when a name
 * consists of token bytes. Setting, adding, deleting and looking up all canonicalise the name
 * first; a key written through MutableFields skips that and is found only if it is already
 * canonical.
 */
#include "httpclient/header.h"

namespace http::client {
namespace {

bool IsTokenByte(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string Header::Canonical(std::string_view name) {
  for (unsigned char c : name) {
    // A single byte outside the set, such as a space, leaves the whole name untouched.
    if (!IsTokenByte(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The letter after a hyphen is raised: "x-REQUEST-id" becomes "X-Request-Id".
    upper = c == '-';
  }
  return out;
}

void Header::Set(std::string_view name, std::string value) {
  fields_[Canonical(name)] = {std::move(value)};
}

void Header::Add(std::string_view name, std::string value) {
  fields_[Canonical(name)].push_back(std::move(value));
}

void Header::Del(std::string_view name) { fields_.erase(Canonical(name)); }

std::string Header::Get(std::string_view name) const {
  auto it = fields_.find(Canonical(name));
  // MutableFields can leave a name with an empty list, on which front() would be undefined.
  if (it == fields_.end() || it->second.empty()) return "";
  return it->second.front();
}

std::vector<std::string> Header::Values(std::string_view name) const {
  auto it = fields_.find(Canonical(name));
  if (it == fields_.end()) return {};
  return it->second;
}

bool Header::Has(std::string_view name) const { return fields_.count(Canonical(name)) != 0; }

}  // namespace http::client
