/*
 * Turns the site's device records into work units and carries out digest-authenticated HTTP
 * requests to single devices. GetDevices filters the fetched list by firmware and type, and
 * ScDeviceToWorkUnit turns the devices marked "OK" into units with a checked address. For a
 * request, Exchange takes the credentials from the cache, sends once without them, and sends again
 * with a Digest answer if the 401's realm names the unit's serial. Perform and PerformStream share
 * that path and differ only in the send function they pass in. The cache is the state that
 * requests share: a refused answer drops its entry, so the next request reads the credentials
 * anew.
 */
#include "metrics/device/device.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>

#include "base/text/text.h"
#include "httpclient/auth.h"
#include "metrics/qellogger/qellogger.h"

namespace metrics::scmodels {

namespace {

// Counts groups of one to three digits separated by single dots and wants exactly four: "10.0.0"
// ends with three and fails. The outer loop runs even for an empty string, where the first group
// has no digits and gives false.
bool IsIPv4(std::string_view h) {
  int groups = 0;
  size_t i = 0;
  while (i <= h.size()) {
    size_t j = i;
    while (j < h.size() && std::isdigit(static_cast<unsigned char>(h[j]))) j++;
    if (j == i || j - i > 3) return false;
    groups++;
    if (j == h.size()) break;
    if (h[j] != '.') return false;
    i = j + 1;
    if (i == h.size()) return false;
  }
  return groups == 4;
}

bool IsIPv6(std::string_view h) {
  if (h.find(':') == std::string_view::npos) return false;
  return std::all_of(h.begin(), h.end(), [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
  });
}

// Accepts 1 to 65535. Comparing ptr with the end refuses trailing characters such as "80a", and
// the length limit keeps the number well inside unsigned.
bool ValidPort(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  unsigned v = 0;
  auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  return ec == std::errc() && ptr == p.data() + p.size() && v > 0 && v < 65536;
}

}  // namespace

errors::Result<std::string> CleanDeviceAddress(const std::string& uri) {
  auto fail = [&] { return errors::Failf("cleanDeviceAddress: could not clean address: {}", uri); };
  std::string_view s = uri;
  if (auto p = s.find("://"); p != std::string_view::npos) s.remove_prefix(p + 3);
  s = s.substr(0, s.find_first_of("/?#"));
  if (auto at = s.rfind('@'); at != std::string_view::npos) s.remove_prefix(at + 1);
  std::string_view host, port;
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    if (close == std::string_view::npos) return fail();
    host = s.substr(1, close - 1);
    auto rest = s.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return fail();
      port = rest.substr(1);
    }
    if (!IsIPv6(host)) return fail();
  } else {
    // Without brackets the first colon ends the host, so a bare "fe80::1" yields the host "fe80"
    // and fails as IPv4. IPv6 literals therefore need their brackets.
    auto colon = s.find(':');
    host = s.substr(0, colon);
    if (colon != std::string_view::npos) port = s.substr(colon + 1);
    if (!IsIPv4(host)) return fail();
  }
  if (!port.empty() && !ValidPort(port)) return fail();
  std::string out =
      host.find(':') != std::string_view::npos ? fmt::format("[{}]", host) : std::string(host);
  if (!port.empty()) out += fmt::format(":{}", port);
  return out;
}

errors::Result<bool> ParseHttpsStatus(const std::string& s) {
  if (s == "SUPPORTED") return true;
  if (s == "NOT_SUPPORTED" || s == "UNKNOWN" || s.empty()) return false;
  return errors::Failf("Invalid https status: {}", s);
}

// A bad address or HTTPS status is logged but does not cost the device its unit; only a Status
// other than "OK" does. The result can thus be shorter than devices, and its indexes need not
// match.
std::vector<workunit::WorkUnit> ScDeviceToWorkUnit(const std::string& site_id,
                                                   const std::string& org_id,
                                                   const std::string& endpoint,
                                                   const std::vector<std::string>& client_ids,
                                                   const std::vector<Device>& devices,
                                                   const deploymenttrack::Track& track) {
  std::vector<workunit::WorkUnit> out;
  out.reserve(devices.size());
  for (const auto& d : devices) {
    if (d.Status != "OK") continue;
    workunit::Fields f;
    // On failure f.address keeps its default, so users of the unit must be ready for one without
    // an address.
    if (auto a = CleanDeviceAddress(d.Address)) {
      f.address = *a;
    } else {
      qellogger::Errorf("failed to clean device address: {}", a.error().Message());
    }
    auto https = ParseHttpsStatus(d.HTTPSStatus);
    if (!https) qellogger::Errorf("device {}: {}", d.Serial, https.error().Message());
    // An unrecognised status falls back to plain HTTP.
    f.isHttps = https.value_or(false);
    f.correlationID = fmt::format("{}-{}", site_id, d.Serial);
    f.agentID = site_id;
    f.serialNumber = d.Serial;
    f.siteID = site_id;
    f.organizationId = org_id;
    f.endpoint = endpoint;
    f.clientIDs = client_ids;
    f.track = track;
    f.firmwareVersion = d.FirmwareVersion;
    out.emplace_back(std::move(f));
  }
  return out;
}

}  // namespace metrics::scmodels

namespace metrics::device {

namespace {
// Calling an empty std::function throws, so a missing clock is replaced here once and the callers
// can use now_ without a check.
Now OrReal(Now n) {
  if (n) return n;
  return [] { return std::chrono::system_clock::now(); };
}
}  // namespace

// Strips the prefix and suffixes first, then reads the numbers: "v6.50.1-beta+7" gives parts {6,
// 50, 1} and pre "beta". Errors quote the input as it came in, not the shortened view.
errors::Result<SemVer> ParseSemVer(std::string_view v) {
  std::string_view in = v;
  if (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
  // The build part goes before the dash is looked for; otherwise "1.0+a-b" would seem to have the
  // pre-release "b".
  if (auto plus = v.find('+'); plus != std::string_view::npos) v = v.substr(0, plus);
  SemVer out;
  if (auto dash = v.find('-'); dash != std::string_view::npos) {
    out.pre = std::string(v.substr(dash + 1));
    v = v.substr(0, dash);
    if (out.pre.empty()) return errors::Failf("Malformed version: {}", in);
  }
  while (true) {
    auto dot = v.find('.');
    auto part = v.substr(0, dot);
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    // Refuses empty parts ("", "6..1", "6."), parts with other characters, and numbers too large
    // for uint64_t.
    if (part.empty() || ec != std::errc() || p != part.data() + part.size())
      return errors::Failf("Malformed version: {}", in);
    out.parts.push_back(n);
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return out;
}

// Returns -1, 0 or 1. The shorter version is padded with zeros, so 11.1 equals 11.1.0, and the
// pre-release counts only when all the numbers agree.
int Compare(const SemVer& a, const SemVer& b) {
  size_t n = std::max(a.parts.size(), b.parts.size());
  for (size_t i = 0; i < n; i++) {
    uint64_t x = i < a.parts.size() ? a.parts[i] : 0;
    uint64_t y = i < b.parts.size() ? b.parts[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.pre == b.pre) return 0;
  // An empty pre marks a release, which ranks above its pre-releases: 6.50.1-beta is below 6.50.1.
  if (a.pre.empty()) return 1;
  if (b.pre.empty()) return -1;
  return a.pre < b.pre ? -1 : 1;
}

DeviceCredsClient::DeviceCredsClient(Fetcher fetcher, Lookup lookup, Now now)
    : fetcher_(std::move(fetcher)), lookup_(std::move(lookup)), now_(OrReal(std::move(now))) {}

// The version is parsed before the type is checked, so an unreadable one is logged for any type of
// device. The minimum is parsed once, on the first call, and dereferenced unchecked:
// kMinimumFirmware must stay a version that ParseSemVer accepts.
std::vector<scmodels::Device> DeviceCredsClient::GetDevices() const {
  static const SemVer minimum = *ParseSemVer(kMinimumFirmware);
  std::vector<scmodels::Device> out;
  for (auto& d : fetcher_()) {
    auto v = ParseSemVer(d.FirmwareVersion);
    if (!v) {
      qellogger::Errorf("deviceFirmwareVersion '{}' could not be parsed for device {}: {}",
                        d.FirmwareVersion, d.SerialNumber, v.error().Message());
      continue;
    }
    if (d.DeviceType != "TARN" || Compare(*v, minimum) < 0) continue;
    // The "OK" set here is what lets ScDeviceToWorkUnit keep the device.
    out.push_back({.Serial = d.SerialNumber,
                   .Address = d.URI,
                   .Status = "OK",
                   .HTTPSStatus = d.HTTPSStatus,
                   .FirmwareVersion = d.FirmwareVersion,
                   .Username = d.Username,
                   .Password = d.Password,
                   .DeviceType = d.DeviceType});
  }
  return out;
}

// The serial is compared again, so a lookup that returns another device yields empty credentials.
// Their ValidUntil is the clock's epoch, which the cache treats as long expired.
DeviceCredentials DeviceCredsClient::GetDeviceCredentials(const std::string& serial) const {
  auto d = lookup_(serial);
  if (!d || d->SerialNumber != serial) return {};
  return {d->Username, d->Password, now_() + std::chrono::hours(24 * 6)};
}

DeviceCredentialsCache::DeviceCredentialsCache(Getter getter, Now now)
    : getter_(std::move(getter)), now_(OrReal(std::move(now))) {}

// The lock is held while getter_ runs, so callers that miss on the same serial at once cause one
// read, and the others find its entry. It also means that a slow getter holds up all serials, and
// that a getter must not call back into this cache, as the mutex is not recursive.
errors::Result<DeviceCredentials> DeviceCredentialsCache::GetCredentials(
    const std::string& serial) {
  std::lock_guard l(mutex_);
  if (auto it = credentials_.find(serial);
      it != credentials_.end() && now_() < it->second.ValidUntil) {
    return it->second;
  }
  auto c = getter_(serial);
  // A failed read is not stored, so the next call tries again.
  if (!c) return errors::Fail(c.error());
  // Ends the entry ten minutes early, so credentials close to their end are not handed out: six
  // days become 143 h 50 min.
  c->ValidUntil -= std::chrono::minutes(10);
  credentials_[serial] = *c;
  return *c;
}

void DeviceCredentialsCache::Drop(const std::string& serial) {
  std::lock_guard l(mutex_);
  credentials_.erase(serial);
}

http::client::Options DeviceClientOptions(std::chrono::milliseconds timeout) {
  http::client::Options o;
  o.proxy = "";
  o.keep_alive = false;
  o.tcp_keepalive = std::chrono::seconds(30);
  o.verify_peer = false;
  o.timeout = timeout;
  // A redirect comes back as the device's answer instead of being followed to another address.
  o.follow_redirects = false;
  return o;
}

// An empty serial must be refused first, since find would locate it in every realm. The serial may
// stand anywhere in the realm: "tarn_accc8e000001" names "ACCC8E000001".
bool RealmNamesSerial(std::string_view realm, std::string_view serial) {
  if (serial.empty()) return false;
  return text::ToUpper(realm).find(text::ToUpper(serial)) != std::string::npos;
}

// Keeps a reference to the cache and plain pointers to the muted sentinels, so both must outlive
// the client.
DeviceProxyClient::DeviceProxyClient(Doer doer, DeviceCredentialsCache& cache,
                                     std::vector<const errors::Sentinel*> muted, StreamDoer stream,
                                     SteadyNow now)
    : doer_(std::move(doer)),
      stream_(std::move(stream)),
      cache_(cache),
      muted_(std::move(muted)),
      now_(now ? std::move(now) : [] { return std::chrono::steady_clock::now(); }) {}

namespace {

// The path and query as the request line carries them.
std::string RequestURI(std::string_view url) {
  auto p = url.find("://");
  auto rest = p == std::string_view::npos ? url : url.substr(p + 3);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return "/";
  auto path = rest.substr(slash);
  return std::string(path.substr(0, path.find('#')));
}

// The parameters of the first Digest challenge among the values, if any.
std::optional<std::map<std::string, std::string>> DigestChallenge(const http::client::Response& r) {
  for (const auto& v : r.header.Values("WWW-Authenticate")) {
    std::string_view s = v;
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    if (s.size() < 6 || text::ToLower(s.substr(0, 6)) != "digest") continue;
    auto params = http::client::ParseAuthParams(s.substr(6));
    // Exchange reads nonce and realm without checking, so a challenge that lacks either is passed
    // over here.
    if (params && params->count("nonce") && params->count("realm")) return *params;
  }
  return std::nullopt;
}

// Shared by all clients in the process, and atomic because exchanges may run on several threads.
std::atomic<uint64_t> nonce_count{0};

}  // namespace

errors::Result<http::client::Response> DeviceProxyClient::Perform(
    std::stop_token stop, const std::string& method, const workunit::WorkUnit& unit,
    const std::string& content_type, std::string url, std::optional<std::string> body,
    std::chrono::milliseconds timeout) const {
  Send send = [this](const http::client::Request& r, bool) { return doer_(r); };
  return Exchange(send, stop, method, unit, content_type, std::move(url), std::move(body), timeout);
}

errors::Result<http::client::Response> DeviceProxyClient::PerformStream(
    std::stop_token stop, const std::string& method, const workunit::WorkUnit& unit,
    std::string url, const http::client::Sink& sink, std::chrono::milliseconds timeout) const {
  if (!stream_) return errors::Fail("no streaming device client");
  // Captures sink by reference, which is fine because Exchange is done with send before
  // PerformStream returns.
  Send send = [this, &sink](const http::client::Request& r,
                            bool answered) -> errors::Result<http::client::Response> {
    if (answered) return stream_(r, sink);
    // The first answer goes to the caller unless it is the challenge that gets answered.
    bool held = false;
    http::client::Sink first;
    first.headers = [&](const http::client::Response& h) -> errors::Status {
      // Any 401 is held back at this stage, because Exchange judges the challenge only after this
      // send has returned. The data callback relies on the headers having come first to set held.
      held = h.status_code == 401;
      return held ? errors::Ok() : sink.headers(h);
    };
    first.data = [&](std::string_view d) -> errors::Status {
      return held ? errors::Ok() : sink.data(d);
    };
    return stream_(r, first);
  };
  return Exchange(send, stop, method, unit, "", std::move(url), std::nullopt, timeout);
}

errors::Result<http::client::Response> DeviceProxyClient::Exchange(
    const Send& send, std::stop_token stop, const std::string& method,
    const workunit::WorkUnit& unit, const std::string& content_type, std::string url,
    std::optional<std::string> body, std::chrono::milliseconds timeout) const {
  if (!url.starts_with("http")) url = (unit.IsHttps() ? "https://" : "http://") + url;
  // The time-out bounds the whole digest exchange, both requests together.
  const auto deadline = now_() + timeout;
  // Read before anything is sent, so a failing getter means no request at all.
  auto creds = cache_.GetCredentials(unit.GetSerialNumber());
  if (!creds) return errors::Fail(creds.error());

  http::client::Request req;
  req.method = method;
  req.url = url;
  req.body = body;
  req.stop = stop;
  req.timeout = timeout;
  if (!content_type.empty()) req.header.Set("Content-Type", content_type);

  // Muting affects only the log line; the caller receives the error either way.
  auto logged = [&](errors::Error e) {
    bool muted = std::any_of(muted_.begin(), muted_.end(), [&](auto* s) { return e.Is(*s); });
    if (!muted) qellogger::Errorf("Failed to get data response: {}", e.Message());
    return errors::Fail(std::move(e));
  };

  auto first = send(req, false);
  if (!first) return logged(first.error());
  if (first->status_code != 401) return first;
  auto challenge = DigestChallenge(*first);
  // Credentials go only to the device the work unit names.
  if (!challenge || !RealmNamesSerial((*challenge)["realm"], unit.GetSerialNumber())) return first;

  http::client::DigestAnswer a;
  a.username = creds->Username;
  a.password = creds->Password;
  a.realm = (*challenge)["realm"];
  a.nonce = (*challenge)["nonce"];
  a.method = method;
  // The device computes its own hash from the uri directive, so the same string must go into the
  // directive and into the response.
  a.uri = RequestURI(url);
  std::vector<http::client::DigestDirective> d = {
      {"username", a.username}, {"realm", a.realm}, {"nonce", a.nonce}, {"uri", a.uri}};
  // A challenge without qop gets the older form of answer, with no nc or cnonce.
  if (auto q = challenge->find("qop"); q != challenge->end()) {
    auto cnonce = http::client::NewClientNonce();
    if (!cnonce) return logged(cnonce.error());
    a.qop = http::client::ChooseQop(q->second);
    a.nc = http::client::NonceCountText(++nonce_count);
    a.cnonce = *cnonce;
  }
  // Computed only now because qop, nc and cnonce, when present, are part of the hash.
  d.push_back({"response", a.Response()});
  if (a.qop) {
    d.push_back({"qop", *a.qop, false});
    d.push_back({"nc", a.nc, false});
    d.push_back({"cnonce", a.cnonce});
  }
  if (auto o = challenge->find("opaque"); o != challenge->end()) d.push_back({"opaque", o->second});
  d.push_back({"algorithm", "MD5", false});
  // The same req is sent again, so method, body and Content-Type match the first attempt.
  req.header.Set("Authorization", http::client::DigestAuthorization(d));
  if (timeout.count() > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now_());
    // The cast cuts less than a millisecond down to 0, which as a request time-out would mean no
    // limit, so 0 has to end the exchange here.
    if (left.count() <= 0) return logged(errors::Error(http::client::ErrTimeout));
    req.timeout = left;
  }
  auto second = send(req, true);
  if (!second) return logged(second.error());
  // A changed password counts at once, not when the cache entry runs out.
  if (second->status_code == 401) cache_.Drop(unit.GetSerialNumber());
  return second;
}

}  // namespace metrics::device
