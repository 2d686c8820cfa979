/*
 * Carries out the exchange with a device in two steps: AddAuth sends a bare probe and reads the
 * challenge, then DoAuth sends the caller's request with whatever Authorization the probe led to.
 * Between the two, the serial is checked first, then the scheme is chosen, and an error at either
 * point ends the exchange before the real request leaves. No state is kept here, so each DoAuth
 * call probes again; the nonce count lives with the Digest code.
 */
#include "pkg/httpnet/auth.h"

#include <algorithm>

#include "base/log/log.h"
#include "base/text/text.h"
#include "fmt/format.h"
#include "httpclient/auth.h"
#include "httpclient/url.h"
#include "pkg/httpnet/digest.h"
#include "pkg/httpnet/httpnet.h"

namespace httpnet {
namespace {

// An empty expected serial accepts every device. Otherwise a challenge from which no serial can be
// parsed counts as a mismatch, and the error quotes the first challenge value.
errors::Status CheckSerial(const http::client::Response& probe, const std::string& expected) {
  if (expected.empty()) return errors::Ok();
  auto serial = ParseSerial(probe);
  if (serial && text::ToUpper(*serial) == text::ToUpper(expected)) return errors::Ok();
  std::string challenge = probe.header.Get("WWW-Authenticate");
  return errors::Failf("device serial did not match expected {} got auth header {}",
                       text::Quote(expected), text::Quote(challenge));
}

errors::Status AddAuthHeader(const http::client::Response& probe, http::client::Request& req,
                             const std::string& username, const std::string& password,
                             bool allow_basic, const std::string& expected_serial) {
  // This must stay ahead of the code that sets Authorization, or credentials would be prepared for
  // a device with the wrong serial.
  if (auto st = CheckSerial(probe, expected_serial); !st) return st;
  const std::string shown_url = http::client::WithoutQuery(req.url);
  AuthMethod m = GetAuthMethod(probe);
  if (!m.found) {
    return errors::Failf("[{}] Could not read device's authentication method", shown_url);
  }
  if (m.is_digest) {
    auto comps = GetResponseDigestComponents(probe);
    if (!comps) {
      return errors::Fail(errors::Error::WithText(
          comps.error(), fmt::format("[{}] Failed to create digest request: {}", shown_url,
                                     comps.error().Message())));
    }
    // The request's own method and URL go into the digest, so changing either after this point
    // would invalidate the answer.
    AddRequestDigestComponents(*comps, req, username, password);
    req.header.Set("Authorization", BuildAuthHeaderDigest(*comps));
    return errors::Ok();
  }
  if (!allow_basic) {
    return errors::Failf("[{}] Device is using HTTP Basic, which is disabled for this request",
                         shown_url);
  }
  req.header.Set("Authorization", http::client::BasicAuthorization(username, password));
  return errors::Ok();
}

}  // namespace

// Only the first header value decides: "Negotiate" followed by a Digest value gives found = false.
// The value is lower-cased first, so "DIGEST" and "Digest" both match.
AuthMethod GetAuthMethod(const http::client::Response& probe) {
  auto values = probe.header.Values("WWW-Authenticate");
  if (values.empty()) return {};
  std::string v = text::ToLower(values.front());
  if (v.rfind("basic", 0) == 0) return {false, true};
  if (v.rfind("digest", 0) == 0) return {true, true};
  return {};
}

errors::Result<std::optional<http::client::Response>> AddAuth(
    http::client::Request& req, std::chrono::milliseconds timeout, const std::string& username,
    const std::string& password, bool allow_basic, const std::string& expected_serial) {
  auto u = http::client::ParseURL(req.url);
  if (!u) return tl::unexpected(u.error());
  http::client::Request probe;
  probe.method = "GET";
  // Only scheme and host are taken over, so the path, query and body of the real request stay out
  // of the unauthenticated probe.
  probe.url = u->scheme + "://" + u->host + kProbePath;
  probe.stop = req.stop;  // a stop must not wait for a device that is slow to challenge
  auto resp = Do(probe, timeout);
  if (!resp) return tl::unexpected(resp.error());
  // Any status other than 401 lands here, a 403 or 500 included; req is then left without
  // credentials.
  if (resp->status_code != 401) return std::optional<http::client::Response>(std::move(*resp));
  if (auto st = AddAuthHeader(*resp, req, username, password, allow_basic, expected_serial); !st) {
    return tl::unexpected(st.error());
  }
  return std::optional<http::client::Response>();
}

// The request is taken by value, so the Authorization set during the exchange never reaches the
// caller's copy. The time-out is handed in full to the probe and again to the request, so the two
// together may take up to twice as long.
errors::Result<http::client::Response> DoAuth(http::client::Request req,
                                              std::chrono::milliseconds timeout,
                                              const std::string& username,
                                              const std::string& password, bool allow_basic,
                                              const std::string& expected_serial) {
  auto probe = AddAuth(req, timeout, username, password, allow_basic, expected_serial);
  if (!probe) return tl::unexpected(probe.error());
  if (probe->has_value()) {
    // The device wants no credentials here; the probe's reply answers only the probe.
    logging::Debugf("[{}] Unauthorized request without a body was successful",
                    http::client::WithoutQuery(req.url));
  }
  return Do(req, timeout);
}

// Searches for the prefix anywhere in the value and takes the 12 characters after it: DIGEST
// REALM="TARN_ACCC8E012345" gives ACCC8E012345. Lower-case hex digits are refused, which is why
// ParseSerial upper-cases the value before calling.
errors::Result<std::string> ParseTarnSerial(std::string_view value) {
  size_t p = value.find("TARN_");
  if (p == std::string_view::npos) return errors::Fail(kNoPrefixMessage);
  std::string_view rest = value.substr(p + 5);
  if (rest.size() < 12) return errors::Fail("not a valid serial number");
  for (size_t i = 0; i < 12; ++i) {
    char c = rest[i];
    bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || c == ':' || c == '-';
    if (!ok) return errors::Fail("not a valid serial number");
  }
  return std::string(rest.substr(0, 12));
}

errors::Result<std::string> ParseSerial(const http::client::Response& resp) {
  if (resp.status_code != 401 && resp.status_code != 403) {
    return errors::Fail("response does not contain serial number");
  }
  for (const auto& v : resp.header.Values("WWW-Authenticate")) {
    std::string up = text::ToUpper(v);
    if (up.rfind("DIGEST REALM", 0) == 0 || up.rfind("BASIC REALM", 0) == 0) {
      // The first value with a leading realm decides, even when its serial does not parse; later
      // values are not tried.
      return ParseTarnSerial(up);
    }
  }
  return errors::Fail("could not parse serial number");
}

}  // namespace httpnet
