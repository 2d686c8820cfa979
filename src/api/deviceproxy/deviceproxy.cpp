/*
 * Forwards an administrator's request to a site device and copies the answer back. The route
 * handler calls ServeHTTP, which has Direct check the caller and the device record and build the
 * outgoing request, then sends it through an authenticating transport that sits on top of the
 * serial check and the plain transport. Direct registers the device's credentials and expected
 * serial before the exchange starts, because the layers below look them up when a challenge
 * arrives. A refusal or transport error at any stage ends in BadGateway.
 */
#include "api/deviceproxy/deviceproxy.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <set>

#include "api/userauthorization/userauthorization.h"
#include "base/log/log.h"
#include "base/text/text.h"
#include "devices/handler.h"
#include "httpclient/url.h"
#include "pkg/httpnet/auth.h"

namespace deviceproxy {

namespace fetch = devicetools::fetch;

namespace {

// Hop-by-hop fields (plus those a Connection field names) end at the proxy; the framing of
// the body is the proxy's own on each side.
const std::set<std::string> kHopByHop = {
    "connection",
    "keep-alive",
    "proxy-authenticate",
    "proxy-authorization",
    "proxy-connection",
    "te",
    "trailer",
    "transfer-encoding",
    "upgrade",
    "content-length",
};

// Collects the field names listed in Connection values: "close, X-Trace" gives "close" and
// "x-trace". They are lowercased because callers look up lowercased header names in the set. Empty
// items, as in "a,,b", are skipped, and a last item without a comma ends the loop.
template <class Fields>
std::set<std::string> ConnectionTokens(const Fields& values) {
  std::set<std::string> out;
  for (const auto& v : values) {
    std::string_view rest = v;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      auto token = text::ToLower(text::TrimSpace(rest.substr(0, comma)));
      if (!token.empty()) out.insert(std::move(token));
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
  }
  return out;
}

// The reason goes only to the log; the client sees a bare 502 whatever went wrong.
http::Response BadGateway(const errors::Error& why) {
  logging::Errorf("network error: {}", why);
  http::Response res;
  res.status = 502;
  return res;
}

}  // namespace

std::optional<std::string> parseDeviceID(std::string_view target) {
  constexpr std::string_view prefix = kPrefix;
  if (target.size() < prefix.size() || target.substr(0, prefix.size()) != prefix)
    return std::nullopt;
  std::string_view rest = target.substr(prefix.size());
  // Without a "/" or "?" the whole rest is the ID. For "/devices//x" the rest starts with "/", so
  // the ID is empty and refused.
  std::string id(rest.substr(0, rest.find_first_of("/?")));
  if (id.empty()) return std::nullopt;
  return id;
}

std::string deviceStripBasePathPrefix(std::string_view path, std::string_view prefix) {
  // This is a plain text match that does not look for a segment boundary. Direct passes a prefix
  // ending in the parsed ID, so what remains there is empty or starts with "/".
  if (path.substr(0, prefix.size()) == prefix) path.remove_prefix(prefix.size());
  if (path.empty()) return "/";
  return std::string(path);
}

// --- serial check ---

struct SerialCheck::State {
  // Guards serials, since concurrent requests register and look up hosts through the same state.
  std::mutex mu;
  std::map<std::string, std::string> serials;  // by host key, upper case
};

SerialCheck::SerialCheck(std::shared_ptr<fetch::RoundTripper> inner)
    : inner_(std::move(inner)), state_(std::make_shared<State>()) {}

// A URL that yields no host key is ignored, and a later call for the same host replaces the
// earlier serial. Upper case here and in RoundTrip makes the comparison ignore case.
void SerialCheck::Expect(std::string_view url, std::string serial) {
  auto key = fetch::HostKey(url);
  if (!key) return;
  std::lock_guard l(state_->mu);
  state_->serials[*key] = text::ToUpper(serial);
}

// Looks only at 401 replies and passes everything else through. On a mismatch the 401 is replaced
// by an error, so the authenticating transport above has no challenge to answer and sends no
// credentials.
errors::Result<http::client::Response> SerialCheck::RoundTrip(const fetch::Request& req) {
  auto resp = inner_->RoundTrip(req);
  if (!resp || resp->status_code != 401) return resp;
  auto named = httpnet::ParseSerial(*resp);
  if (!named) return resp;  // a challenge without a serial of ours: nothing to compare
  std::string expected;
  if (auto key = fetch::HostKey(req.url); key) {
    // The lock covers just the lookup, after the network exchange, so a slow device does not hold
    // up other requests.
    std::lock_guard l(state_->mu);
    if (auto it = state_->serials.find(*key); it != state_->serials.end()) expected = it->second;
  }
  if (expected.empty() || text::ToUpper(*named) == expected) return resp;
  return errors::Failf("device serial did not match expected {} got {} at {}",
                       text::Quote(expected), text::Quote(*named),
                       http::client::WithoutQuery(req.url));
}

Transport NewTransport(std::shared_ptr<const httpnet::IAuthenticationObserver> basic_allowed,
                       std::shared_ptr<fetch::RoundTripper> inner) {
  if (!inner) {
    // Devices present self-signed certificates, as everywhere else the system talks to them.
    auto o = fetch::HTTPTransport::DefaultOptions();
    o.verify_peer = false;
    inner = std::make_shared<fetch::HTTPTransport>(o);
  }
  // Both transports share one check, so a single Expect call covers whichever of them a request
  // uses.
  auto serials = std::make_shared<SerialCheck>(std::move(inner));
  return Transport{
      .digest_only =
          std::make_shared<fetch::AuthTransport>(fetch::AuthTransport::Options{false, serials}),
      .with_basic =
          std::make_shared<fetch::AuthTransport>(fetch::AuthTransport::Options{true, serials}),
      .serials = serials,
      .basic_allowed = std::move(basic_allowed),
  };
}

// --- the proxy ---

struct Proxy::Target {
  fetch::Request request;
  std::shared_ptr<fetch::AuthTransport> transport;
};

Proxy::Proxy(std::shared_ptr<DeviceGetter> devices, Transport transport)
    : devices_(std::move(devices)), transport_(std::move(transport)) {}

std::shared_ptr<Proxy> NewProxy(std::shared_ptr<DeviceGetter> devices, Transport transport) {
  return std::make_shared<Proxy>(std::move(devices), std::move(transport));
}

std::pair<std::string, http::Handler> Proxy::Routes() const {
  // shared_from_this needs the proxy to be owned by a shared_ptr already, as NewProxy arranges;
  // otherwise it throws.
  return {kPrefix,
          [self = shared_from_this()](http::Request& req) { return self->ServeHTTP(req); }};
}

// Checks the caller before anything else, so no device is looked up for someone who is not an
// administrator. Each failed check returns an error that ServeHTTP turns into the 502.
errors::Result<Proxy::Target> Proxy::Direct(const http::Request& req) const {
  if (!userauthorization::CallerIsValidatedAdmin(req.context)) {
    return errors::Fail("caller is not an administrator");
  }
  auto id = parseDeviceID(req.target);
  if (!id) {
    logging::Warnf("No device id in {}", text::Quote(req.target));
    return errors::Fail("no device id in request");
  }
  auto device = devices_->GetDevice(*id);
  if (!device) {
    logging::Infof("not found device id: {}", *id);
    return errors::Failf("unknown device {}", *id);
  }
  if (!device->PartOfSite()) {
    logging::Infof("device not part of site: {}", *id);
    return errors::Failf("device {} is not part of the site", *id);
  }
  if (device->PresentationURL.value_or("").empty()) {
    return errors::Failf("device {} has no address", *id);
  }
  const zemra::Device z = devices::ToZemraDevice(*device);
  auto base = http::client::ParseURL(z.URL);
  if (!base || base->hostname.empty() || (base->scheme != "http" && base->scheme != "https")) {
    auto why = base ? errors::Error("no http host") : base.error();
    logging::Warnf("Error parsing reverse proxy URL {}: {}", z.URL, why);
    return errors::Failf("device {} has no usable address", *id);
  }

  // Only the record's scheme, host and port: nothing of the request can name another host.
  Target t;
  fetch::Request& out = t.request;
  out.method = req.method;
  const std::string_view target = req.target;
  const std::string_view raw_path = target.substr(0, target.find('?'));
  // The path starts with "/" after stripping, so it cannot run on into the host name when the URL
  // is joined below.
  std::string path = deviceStripBasePathPrefix(raw_path, std::string(kPrefix) + *id);
  // The record's own query comes first: "x=1" there and "a=2" in the request give "x=1&a=2". A
  // path in the record's URL is not used.
  std::string query = base->raw_query;
  if (!req.raw_query.empty()) query = query.empty() ? req.raw_query : query + "&" + req.raw_query;
  out.url = base->scheme + "://" + base->host + path + (query.empty() ? "" : "?" + query);

  std::set<std::string> dropped = ConnectionTokens(req.headers.Values("Connection"));
  dropped.insert(kHopByHop.begin(), kHopByHop.end());
  // The caller's credentials are for the API, never for the device.
  dropped.insert({"host", "authorization", text::ToLower(userauthorization::kHeader)});
  for (const auto& [name, value] : req.headers) {
    if (!dropped.count(text::ToLower(name))) out.header.Add(name, value);
  }
  std::string forwarded;
  for (const auto& v : req.headers.Values("X-Forwarded-For")) forwarded += v + ", ";
  forwarded += req.remote_address;
  if (!forwarded.empty()) out.header.Set("X-Forwarded-For", forwarded);
  // A framing header marks a body even if it is empty, so an empty POST still carries one, while a
  // plain GET leaves the body unset.
  if (!req.body.empty() || req.headers.Has("Content-Length") ||
      req.headers.Has("Transfer-Encoding")) {
    out.body = req.body;
  }

  // Read for every request, so a change of the site's setting applies to the next one. Without an
  // observer Basic stays off.
  const bool basic = transport_.basic_allowed && transport_.basic_allowed->IsBasicAllowed();
  t.transport = basic ? transport_.with_basic : transport_.digest_only;
  // Credentials go only to the transport chosen for this request. Both registrations must be done
  // before ServeHTTP starts the round trip.
  t.transport->AddCredentials(z.URL, z.Username, z.Password);
  out.expected_serial = device->DeviceID;
  transport_.serials->Expect(z.URL, device->DeviceID);
  return t;
}

http::Response Proxy::ServeHTTP(http::Request& req) const {
  auto t = Direct(req);
  if (!t) return BadGateway(t.error());
  auto resp = t->transport->RoundTrip(t->request);
  if (!resp) return BadGateway(resp.error());

  http::Response out;
  out.status = resp->status_code;
  std::set<std::string> dropped = ConnectionTokens(resp->header.Values("Connection"));
  dropped.insert(kHopByHop.begin(), kHopByHop.end());
  for (const auto& [name, values] : resp->header.Fields()) {
    if (dropped.count(text::ToLower(name))) continue;
    // Repeated fields such as Set-Cookie are added one by one, since joining them would change
    // their meaning.
    for (const auto& v : values) out.headers.Add(name, v);
  }
  out.body = std::move(resp->body);
  return out;
}

}  // namespace deviceproxy
