/*
 * Sends requests to a device only after an unauthenticated probe has drawn a challenge and that
 * challenge has been matched against the expected serial. Device builds the request,
 * Client::AddAuth probes and sets the Authorization header, and Device::Do sends the result
 * through the HTTP client that all devices of one factory share. Failures are prefixed by the
 * stage they came from, and the public predicates recognise a stage by that prefix.
 */
#include "pkg/zemranew/zemranew.h"

#include <algorithm>

#include "base/text/text.h"
#include "fmt/format.h"
#include "httpclient/auth.h"
#include "httpclient/url.h"
#include "pkg/httpnet/auth.h"
#include "pkg/httpnet/digest.h"
#include "pkg/httpnet/httpnet.h"

namespace zemranew {
namespace {

// These prefixes are both the shown text and what the predicates match. None is the start of
// another, so at most one predicate holds for an error.
constexpr char kNewRequest[] = "error creating request, ";
constexpr char kAddingAuth[] = "error adding auth headers to request, ";
constexpr char kDo[] = "error performing the request, ";

// Puts the stage in front of the cause's text and keeps the cause attached, so callers can still
// test for a sentinel such as a time-out underneath.
errors::Error Wrapped(const char* prefix, const errors::Error& cause) {
  return errors::Error::WithText(cause, prefix + cause.Message());
}

// Looks at position 0 only, and wants a cause as well: a plain error that happens to have the same
// text does not match.
bool HasPrefix(const errors::Error& e, const char* prefix) {
  return e.Cause() != nullptr && e.Message().rfind(prefix, 0) == 0;
}

class CurlHTTPClient : public HTTPClient {
 public:
  explicit CurlHTTPClient(const http::client::DeviceLimits& limits)
      : client_([&] {
          http::client::Options o;
          o.proxy = "";
          o.verify_peer = false;
          o.keep_alive = true;
          return http::client::WithDeviceLimits(std::move(o), limits);
        }()) {}
  errors::Result<http::client::Response> Do(const http::client::Request& req) override {
    return client_.Do(req);
  }
  // Only the URL is set, so this exchange has no stop token and is ended by the client's own
  // limits.
  errors::Result<http::client::Response> Get(const std::string& url) override {
    http::client::Request req;
    req.url = url;
    return client_.Do(req);
  }

 private:
  http::client::Client client_;
};

constexpr char kLongPrefixMessage[] =
    "the expected prefix was not found in the auth header. If TARN is missing from the header, "
    "this likely\n"
    "means BRAND has not been set in HW and one alternative is to replace the device.\nHeader has "
    "the value: ";

// The first header value that opens with a Digest or Basic realm decides the result, good or bad;
// values of other schemes before it are skipped.
errors::Result<std::string> parseSerial(const http::client::Response& resp) {
  if (resp.status_code != 401 && resp.status_code != 403) {
    return errors::Fail("response does not contain serial number");
  }
  for (const auto& v : resp.header.Values("WWW-Authenticate")) {
    // Upper case makes the scheme test ignore case, and it also shows in the result: the serial
    // and the header quoted in the error come out in upper case.
    std::string up = text::ToUpper(v);
    if (up.rfind("DIGEST REALM", 0) == 0 || up.rfind("BASIC REALM", 0) == 0) {
      auto s = httpnet::ParseTarnSerial(up);
      // Only the missing-prefix failure is swapped for the longer advice; other parse errors pass
      // through as they are.
      if (!s && s.error().Message() == httpnet::kNoPrefixMessage)
        return errors::Fail(kLongPrefixMessage + up);
      return s;
    }
  }
  return errors::Fail("could not parse serial number");
}

}  // namespace

std::shared_ptr<HTTPClient> NewDeviceHTTPClient(const http::client::DeviceLimits& limits) {
  return std::make_shared<CurlHTTPClient>(limits);
}

bool IsNewRequestError(const errors::Error& e) { return HasPrefix(e, kNewRequest); }
bool IsAddingAuthToRequestError(const errors::Error& e) { return HasPrefix(e, kAddingAuth); }
bool IsDoError(const errors::Error& e) { return HasPrefix(e, kDo); }

// The method and URL of req must be final before this call, because a digest answer is computed
// over both. Each failure returns before the Authorization header is set.
errors::Status Client::AddAuth(http::client::Request& req, const std::string& serial,
                               const std::string& username, const std::string& password,
                               bool allow_basic) const {
  auto u = http::client::ParseURL(req.url);
  if (!u) return tl::unexpected(u.error());
  const std::string probe_url = u->scheme + "://" + u->host + httpnet::kProbePath;
  const std::string shown_url = http::client::WithoutQuery(req.url);
  auto probe = httpClient->Get(probe_url);
  if (!probe) return tl::unexpected(probe.error());
  // Serial and scheme are both read from the challenge of a 401, so any other status ends here.
  if (probe->status_code != 401) return errors::Fail("unauth request was successful");
  auto values = probe->header.Values("WWW-Authenticate");
  if (values.empty()) {
    return errors::Failf("[{}] Could not read device's authentication method",
                         http::client::WithoutQuery(probe_url));
  }
  const std::string& challenge = values.front();
  // A substring test without regard to case: "0a1b2c3d4e5f" is found in the realm
  // "TARN_0A1B2C3D4E5F". It must stay ahead of the code that uses the password.
  if (text::ToLower(challenge).find(text::ToLower(serial)) == std::string::npos) {
    return errors::Failf("device serial did not match expected {} got auth header {}",
                         text::Quote(serial), text::Quote(challenge));
  }
  httpnet::AuthMethod m = httpnet::GetAuthMethod(*probe);
  if (!m.found) {
    return errors::Failf("could not read device's authentication method from url {}",
                         text::Quote(shown_url));
  }
  if (!m.is_digest) {
    // Basic carries the password itself in base64, where Digest sends a hash, hence the separate
    // permission.
    if (!allow_basic) {
      return errors::Failf("[{}] Device is using HTTP Basic, which is disabled for this request",
                           shown_url);
    }
    req.header.Set("Authorization", http::client::BasicAuthorization(username, password));
    return errors::Ok();
  }
  auto comps = httpnet::GetResponseDigestComponents(*probe);
  if (!comps) {
    return errors::Fail(errors::Error::WithText(
        comps.error(), fmt::format("[{}] Failed to create digest request: {}", shown_url,
                                   comps.error().Message())));
  }
  httpnet::AddRequestDigestComponents(*comps, req, username, password);
  req.header.Set("Authorization", httpnet::BuildAuthHeaderDigest(*comps));
  return errors::Ok();
}

Device::Device(std::shared_ptr<const Client> c, bool allow_basic, std::string serial,
               std::string base_url, std::string user, std::string pass, TarnOS os)
    : client(std::move(c)),
      allowBasicAuth(allow_basic),
      serialNumber(std::move(serial)),
      baseURL(std::move(base_url)),
      username(std::move(user)),
      password(std::move(pass)),
      tarnOS_(os) {}

// Every call costs one probe exchange before the request exists, and the header it yields belongs
// to this method and URL.
errors::Result<http::client::Request> Device::NewRequestWithContext(
    std::stop_token ctx, const std::string& method, const std::string& path,
    std::optional<std::string> body) const {
  http::client::Request req;
  req.method = method;
  req.url = baseURL + path;
  req.body = std::move(body);
  req.stop = ctx;
  // AddAuth parses the URL too; doing it here first reports a malformed one as a creation error
  // and not as an authentication error.
  if (auto u = http::client::ParseURL(req.url); !u)
    return errors::Fail(Wrapped(kNewRequest, u.error()));
  if (auto st = client->AddAuth(req, serialNumber, username, password, allowBasicAuth); !st) {
    return errors::Fail(Wrapped(kAddingAuth, st.error()));
  }
  httpnet::AddPalvaneLineHeader(req);
  return req;
}

// An HTTP error status is still a successful result here; only a failed exchange gets the prefix.
errors::Result<http::client::Response> Device::Do(const http::client::Request& req) const {
  // Returned without the prefix, so IsDoError is false for a request that was never sent.
  if (req.stop.stop_requested()) return errors::Fail(errors::Error(http::client::ErrCanceled));
  auto resp = client->http().Do(req);
  if (!resp) return errors::Fail(Wrapped(kDo, resp.error()));
  return resp;
}

// Makes two exchanges. A failure while building, the probe's included, is returned as an error; a
// failure of the request itself gives false. The status is not looked at, so a 401 for a wrong
// password still gives true.
errors::Result<bool> Device::Reachable(std::stop_token ctx) const {
  auto req = NewRequestWithContext(ctx, "GET", httpnet::kProbePath);
  if (!req) return tl::unexpected(req.error());
  auto resp = Do(*req);
  return resp.has_value();
}

errors::Result<std::string> Device::FetchSerial() const {
  http::client::Request req;
  req.url = baseURL + httpnet::kProbePath;
  if (auto u = http::client::ParseURL(req.url); !u) {
    return errors::Failf("malformed new http request: {}", u.error().Message());
  }
  httpnet::AddPalvaneLineHeader(req);
  // Goes to the client directly and not through Device::Do, so a failure carries no stage prefix.
  auto resp = client->http().Do(req);
  if (!resp) return tl::unexpected(resp.error());
  return parseSerial(*resp);
}

// A null pointer leaves that value as it is. Requests already built keep the header made from the
// old credentials.
void Device::UpdateHandlerAuth(const std::string* user, const std::string* pass) {
  if (user) username = *user;
  if (pass) password = *pass;
}

zemranew::Device Zemra::Device(const std::string& baseURL, const std::string& serialNumber,
                               const std::string& username, const std::string& password,
                               TarnOS os) const {
  // The type is qualified because the member function Device hides the class name here. The client
  // is shared, so a Device may outlive the factory.
  return zemranew::Device(client, allowBasicAuth.load(), serialNumber, baseURL, username, password,
                          os);
}

std::unique_ptr<Zemra> New(std::shared_ptr<HTTPClient> http_client) {
  return std::make_unique<Zemra>(std::move(http_client));
}

}  // namespace zemranew
