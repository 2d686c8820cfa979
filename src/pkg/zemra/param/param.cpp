/*
 * Reads and writes device parameters as text over the parameter CGI. A read requests a list reply
 * and lets ParseList pick out the asked name; a write sends an encoded update query and then
 * inspects the reply text. Failures of the request layer are passed on unchanged, so callers can
 * still examine their status.
 */
#include "pkg/zemra/param/param.h"

#include <re2/re2.h>

#include <chrono>

#include "fmt/format.h"
#include "httpclient/url.h"

namespace param {
namespace {

constexpr std::chrono::seconds kTimeout{10};

bool HasErrorMarker(const std::string& reply) {
  static constexpr std::string_view kMarker = "# error: ";
  if (reply.size() < kMarker.size()) return false;
  for (size_t i = 0; i < kMarker.size(); ++i) {
    // Only the reply is lowered, so kMarker must stay lower case. The cast matters because tolower
    // is undefined for negative char values.
    if (std::tolower(static_cast<unsigned char>(reply[i])) != kMarker[i]) return false;
  }
  return true;
}

}  // namespace

errors::Result<std::map<std::string, std::string>> Handler::ParseList(
    const std::string& reply, const std::vector<std::string>& names) {
  std::map<std::string, std::string> out;
  for (const auto& name : names) {
    // The name at a line start, as asked or below "root."; its dots are dots.
    RE2 re("(?m)^(?:root\\.)?" + RE2::QuoteMeta(name) + "=([^\\n]*)");
    if (!re.ok()) return errors::Failf("could not parse parameters: {}", re.error());
    std::string value;
    // The pattern needs "=" right after the name and takes the rest of the line, so
    // "root.Text=a=b" gives "a=b". The first matching line wins.
    if (RE2::PartialMatch(reply, re, &value)) {
      if (!value.empty() && value.back() == '\r') value.pop_back();
      out[name] = value;
    }
  }
  return out;
}

errors::Result<Value> Handler::TryGetParameter(std::stop_token ctx, const zemra::Device& device,
                                               const std::string& name) const {
  std::string segment = name;
  while (!segment.empty() && segment.back() == ',') segment.pop_back();
  auto reply = CgiClient->GetTextRequest(
      ctx, kTimeout, device,
      "tarn-cgi/admin/param.cgi?action=list&usergroup=admin&group=" + segment);
  if (!reply) return tl::unexpected(reply.error());
  auto values = ParseList(*reply, {name});
  if (!values) return tl::unexpected(values.error());
  auto it = values->find(name);
  // Keeps an unlisted parameter apart from one that is listed with an empty value, where found is
  // true.
  if (it == values->end()) return Value{};
  return Value{it->second, true};
}

errors::Status Handler::SetParameter(std::stop_token ctx, const zemra::Device& device,
                                     const std::string& name, const std::string& value) const {
  if (auto u = http::client::ParseURL(device.URL); !u) {
    return errors::Failf("could not create url {}", u.error().Message());
  }
  http::client::Values q;
  q.Set("action", "update");
  q.Set(name, value);
  auto reply =
      CgiClient->GetTextRequest(ctx, kTimeout, device, "tarn-cgi/admin/param.cgi?" + q.Encode());
  if (!reply) return tl::unexpected(reply.error());
  // A refusal can arrive as a successful reply, so the text decides; an empty reply passes as
  // success.
  if (HasErrorMarker(*reply))
    return errors::Failf("at least one parameter could not be set {}", *reply);
  return errors::Ok();
}

}  // namespace param
