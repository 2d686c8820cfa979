/*
 * Answers a metrics client's HTTPS requests on loopback and keeps what arrived, so that tests can
 * compare it. Start makes the certificate and the listener, whose handler leads into Serve. Serve
 * passes "/onboard" to Onboard, which stores the public key that tokens on the other paths are
 * then checked against, so a client has to onboard first. Switches, counters and kept data share
 * one mutex, and the getters return copies taken under it. Requests turned down by a check leave a
 * "path: reason" text in the refusals, while statuses set by a switch do not.
 */
#include "testing/simcloud/metrics.h"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <thread>

#include "base/base64/base64.h"
#include "testing/gunzip/gunzip.h"
#include "testing/jwt/jwt.h"
#include "testing/simcloud/tls.h"

namespace simcloud {

namespace {

std::string Sha256Base64(std::string_view body) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), d);
  return base64::Encode(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

// Empty pieces between separators are kept, but a trailing separator adds none: with ',' as
// separator, "a,,b," gives "a", "" and "b". Empty input gives no pieces.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  if (start < s.size()) out.push_back(s.substr(start));  // a record without its separator
  return out;
}

}  // namespace

errors::Result<std::unique_ptr<MetricsBackEnd>> MetricsBackEnd::Start(Options opts) {
  std::unique_ptr<MetricsBackEnd> m(new MetricsBackEnd());
  m->opts_ = std::move(opts);
  auto l = NewLoopbackTLS("simulated metrics back-end CA");
  if (!l) return errors::Fail(l.error());
  m->caPEM_ = l->caPEM;
  http::ServerOptions so;
  so.tls = l->server;
  // 16u << 20 is 16 MiB.
  so.limits.max_body_bytes = 16u << 20;  // 6 MiB chunks, compressed
  // The handler keeps this plain pointer. It stays valid when the unique_ptr is moved to the
  // caller, because the object itself does not move.
  MetricsBackEnd* raw = m.get();
  auto server =
      http::Server::Listen(std::move(so), [raw](http::Request& req) { return raw->Serve(req); });
  if (!server) return errors::Fail(server.error());
  m->server_ = std::move(*server);
  return m;
}

MetricsBackEnd::~MetricsBackEnd() {
  // server_ is null when Start failed before the listener was stored. Shutting down here, in the
  // destructor body, comes before any member the handler uses is destroyed.
  if (server_) (void)server_->Shutdown();
}

std::string MetricsBackEnd::BaseURL() const {
  return fmt::format("https://{}", server_->Address());
}

void MetricsBackEnd::RefuseTokens(int n) {
  std::lock_guard l(mu_);
  // Replaces what is left of an earlier count instead of adding to it; 0 ends the refusals.
  refuse_ = n;
}
void MetricsBackEnd::SetStatus(const std::string& path, int status) {
  std::lock_guard l(mu_);
  status_[path] = status;
}
void MetricsBackEnd::SetDelay(std::chrono::milliseconds d) {
  std::lock_guard l(mu_);
  delay_ = d;
}
void MetricsBackEnd::SetOptIn(bool optin) {
  std::lock_guard l(mu_);
  optin_ = optin;
}
void MetricsBackEnd::SetBranding(std::optional<nlohmann::json> branding) {
  std::lock_guard l(mu_);
  branding_ = std::move(branding);
}
int MetricsBackEnd::Onboardings() const {
  std::lock_guard l(mu_);
  return onboardings_;
}
std::string MetricsBackEnd::RegisteredKey() const {
  std::lock_guard l(mu_);
  return registered_key_;
}
std::vector<std::string> MetricsBackEnd::Records() const {
  std::lock_guard l(mu_);
  return records_;
}
std::vector<std::string> MetricsBackEnd::LogLines() const {
  std::lock_guard l(mu_);
  return log_lines_;
}
std::vector<nlohmann::json> MetricsBackEnd::ServiceMetrics() const {
  std::lock_guard l(mu_);
  return service_metrics_;
}
std::vector<std::vector<std::string>> MetricsBackEnd::ReportedDevices() const {
  std::lock_guard l(mu_);
  return reported_;
}
int MetricsBackEnd::Requests(const std::string& path) const {
  std::lock_guard l(mu_);
  auto it = requests_.find(path);
  return it == requests_.end() ? 0 : it->second;
}
std::vector<std::string> MetricsBackEnd::Refusals() const {
  std::lock_guard l(mu_);
  return refusals_;
}

// Runs with mu_ already held by Serve and must not lock it again, since std::mutex is not
// recursive. The first check that fails decides the reason.
http::Response MetricsBackEnd::Onboard(const http::Request& req) {
  auto refuse = [&](std::string why) {
    refusals_.push_back("/onboard: " + why);
    return http::Response::Text(400, why);
  };
  if (req.method != "POST") return refuse("method");
  const std::string digest = req.headers.Get("X-Tarn-Qel-Body-Digest");
  // The digest is the Base64 text of the raw 32-byte SHA-256, not of its hex form, and is taken
  // over the body as received, without gunzip.
  if (digest != Sha256Base64(req.body)) return refuse("digest");
  if (req.headers.Get("X-Tarn-Qlx-Site-Id") != opts_.site_id) return refuse("site id");
  if (req.headers.Get("X-Tarn-Qlx-Org-Id") != opts_.org_id) return refuse("org id");
  const std::string jwt = req.headers.Get("X-Tarn-Qlx-Site-Jwt");
  if (!testjwt::VerifyPS512WithCertificate(jwt, opts_.site_cert_pem)) return refuse("site jwt");
  auto claims = testjwt::Claims(jwt);
  // The signed claims must repeat each header as a one-element array, for example
  // {"headers":{"X-Tarn-Qlx-Site-Id":["site-1"]}}. A plain string or a second value does not
  // match.
  auto covered = [&](const char* name, const std::string& want) {
    return claims.is_object() && claims.contains("headers") && claims["headers"].contains(name) &&
           claims["headers"][name] == nlohmann::json::array({want});
  };
  if (!covered("X-Tarn-Qel-Body-Digest", digest) || !covered("X-Tarn-Qlx-Site-Id", opts_.site_id) ||
      !covered("X-Tarn-Qlx-Org-Id", opts_.org_id)) {
    return refuse("site jwt claims");
  }
  // rfind with position 0 is a prefix test: only the PEM's first line is looked at, and the rest
  // of the key is not parsed here.
  if (req.body.rfind("-----BEGIN RSA PUBLIC KEY-----\n", 0) != 0) return refuse("body");
  // Comes after the checks and before the key is stored, so a simulated failure leaves the earlier
  // key and the onboarding count as they were.
  if (auto it = status_.find("/onboard"); it != status_.end() && it->second != 0) {
    return http::Response::Text(it->second, "simulated failure");
  }
  // The new key replaces the old one, so tokens signed with the earlier key get 401 from here on.
  registered_key_ = req.body;
  ++onboardings_;
  return http::Response::Text(200, "");
}

http::Response MetricsBackEnd::Serve(const http::Request& req) {
  std::chrono::milliseconds delay;
  {
    // The delay is copied under the lock and slept without it; otherwise one slow answer would
    // block the switches, the getters and other requests.
    std::lock_guard l(mu_);
    delay = delay_;
  }
  if (delay.count() > 0) std::this_thread::sleep_for(delay);

  // Held to the end of the request, Onboard and the core dump handler included, so requests take
  // effect one at a time.
  std::lock_guard l(mu_);
  // Counted before any check, but after the delay.
  ++requests_[req.path];
  if (req.path == "/onboard") return Onboard(req);
  auto refuse = [&](int status, std::string why) {
    refusals_.push_back(req.path + ": " + why);
    return http::Response::Text(status, why);
  };
  if (req.headers.Has("Content-Type") || req.headers.Has("Content-Encoding"))
    return refuse(400, "content headers");
  auto body = testing_support::Gunzip(req.body);
  if (!body) return refuse(400, "body is not gzip");
  if (req.headers.Get("X-Tarn-Qlx-Site-Id") != opts_.site_id ||
      req.headers.Get("X-Tarn-Qlx-Org-Id") != opts_.org_id ||
      req.headers.Get("X-Tarn-Qlx-Track").empty() || req.headers.Get("User-Agent").empty()) {
    return refuse(400, "identity headers");
  }
  const std::string token = req.headers.Get("X-Tarn-Qel-Jwt");
  if (registered_key_.empty() || !testjwt::VerifyPS256WithRSAPublicKey(token, registered_key_) ||
      testjwt::Claims(token) != nlohmann::json({{"siteId", opts_.site_id}})) {
    return refuse(401, "token");
  }
  // Only requests whose token has just passed use up the count. With n = 1 this one gets 401 and
  // leaves 0, so the next passes; -1 is never decremented and refuses until it is reset.
  if (refuse_ != 0) {
    if (refuse_ > 0) --refuse_;
    return refuse(401, "token refused by switch");
  }
  // Reached before anything is stored, so a body answered with a simulated status is not kept.
  if (auto it = status_.find(req.path); it != status_.end() && it->second != 0) {
    return http::Response::Text(it->second, "simulated failure");
  }
  if (req.path == "/devicemetrics" && req.method == "POST") {
    for (auto& r : Split(*body, '\0')) records_.push_back(std::move(r));
    return http::Response::Text(200, "");
  }
  if (req.path == "/logs" && req.method == "POST") {
    for (auto& r : Split(*body, '\n')) log_lines_.push_back(std::move(r));
    return http::Response::Text(200, "");
  }
  if (req.path == "/servicemetrics" && req.method == "POST") {
    // With exceptions switched off, parse marks bad JSON as discarded instead of throwing out of
    // the handler.
    auto j = nlohmann::json::parse(*body, nullptr, false);
    if (j.is_discarded() || !j.contains("data")) return refuse(400, "service metrics body");
    service_metrics_.push_back(std::move(j));
    return http::Response::Text(200, "");
  }
  if (req.path == "/optin" && req.method == "GET") {
    return http::Response::Json(200, nlohmann::json({{"HasOptin", optin_}}).dump());
  }
  if (req.path == "/client_ids/org" && req.method == "GET") {
    if (!branding_) return http::Response::Text(404, "no branding");
    return http::Response::Json(200, branding_->dump());
  }
  if (req.path == "/devices" && req.method == "POST") {
    auto j = nlohmann::json::parse(*body, nullptr, false);
    if (j.is_discarded() || !j.contains("serial_numbers")) return refuse(400, "device report body");
    // Each report stays a list of its own, so tests can see how the serials were grouped into
    // requests.
    reported_.push_back(j["serial_numbers"].get<std::vector<std::string>>());
    http::Response r;
    r.status = 204;
    return r;
  }
  // With a core dump back end set, it sees the unpacked body first, and a path it gives no answer
  // for falls through to the 404.
  if (coredumps_) {
    if (auto r = coredumps_->Handle(req.path, req.method, *body)) return *r;
  } else if (req.path == "/coredumps/filter" && req.method == "GET") {
    return http::Response::Json(200, R"({"devices":[]})");  // no device chosen
  }
  return refuse(404, "no such function");
}

void MetricsBackEnd::SetCoreDumps(std::shared_ptr<CoreDumpBackEnd> c) {
  std::lock_guard l(mu_);
  coredumps_ = std::move(c);
}

}  // namespace simcloud
