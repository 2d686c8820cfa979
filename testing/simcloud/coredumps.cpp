/*
 * Plays the service that picks devices for core dumps and receives the uploads. Handle answers the
 * filter and presign calls its caller passes in, while Put serves the HTTPS target opened by
 * Start. A presign answer carries a URL on that target, which leads the client from one to the
 * other. Both share state with the setters and getters under one mutex, so a test can change
 * answers or read records while requests run.
 */
#include "testing/simcloud/coredumps.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "testing/simcloud/tls.h"

namespace simcloud {

using nlohmann::json;

errors::Result<std::unique_ptr<CoreDumpBackEnd>> CoreDumpBackEnd::Start() {
  std::unique_ptr<CoreDumpBackEnd> b(new CoreDumpBackEnd());
  auto tls = NewLoopbackTLS("Simulated upload target CA");
  if (!tls) return errors::Fail(tls.error());
  b->ca_pem_ = tls->caPEM;
  http::ServerOptions so;
  so.tls = tls->server;
  so.limits.max_body_bytes = 256u << 20;
  // The handler can hold a plain pointer because the object keeps its heap address when the
  // unique_ptr is moved to the caller.
  auto* raw = b.get();
  auto s = http::Server::Listen(so, [raw](http::Request& r) { return raw->Put(r); });
  if (!s) return errors::Fail(s.error());
  b->target_ = std::move(*s);
  return b;
}

CoreDumpBackEnd::~CoreDumpBackEnd() {
  // The handler uses the mutex and the records, so the server stops before they are destroyed;
  // target_ is null if Start failed early.
  if (target_) target_->Shutdown(std::chrono::seconds(5));
}

std::string CoreDumpBackEnd::UploadBaseURL() const {
  return fmt::format("https://127.0.0.1:{}", target_->Port());
}

std::optional<http::Response> CoreDumpBackEnd::Handle(const std::string& path,
                                                      const std::string& method,
                                                      const std::string& body) {
  std::lock_guard l(mu_);
  if (path == "/coredumps/filter" && method == "GET") {
    filter_calls_++;
    // A malformed body is discarded without throwing and leaves the map empty; the chosen serials
    // are still answered, with empty versions.
    auto in = json::parse(body, nullptr, false);
    std::map<std::string, std::string> firmware;
    if (!in.is_discarded() && in.contains("devices") && in["devices"].is_array()) {
      for (const auto& d : in["devices"])
        firmware[d.value("serial_number", "")] = d.value("firmware_version", "");
    }
    json out = json::array();
    for (const auto& s : choice_)
      out.push_back({{"serial_number", s}, {"firmware_version", firmware[s]}});
    return http::Response::Json(200, json{{"devices", out}}.dump());
  }
  if (path == "/artifacts/presign" && method == "POST") {
    auto in = json::parse(body, nullptr, false);
    if (in.is_discarded() || !in.contains("data") || in["data"].value("type", "") != "coredump")
      return http::Response::Text(400, "presign body");
    // Kept before the rate limit is checked, so a call answered 429 also shows up in Presigned().
    presigned_.push_back(in["data"].value("metadata", std::map<std::string, std::string>{}));
    if (rate_limit_ != 0) {
      // Only a positive limit counts down: 2 refuses two calls and ends at 0, while -1 never
      // changes.
      if (rate_limit_ > 0) --rate_limit_;
      return http::Response::Text(429, "rate limited");
    }
    // Refused calls use no number, so the first granted one gets core-1 even after several 429
    // answers.
    int n = next_++;
    json data = {
        {"presignedCepUrl",
         fmt::format("https://127.0.0.1:{}/upload/core-{}?X-Sig=simsig{}", target_->Port(), n, n)},
        {"presignedS3Url", fmt::format("https://s3.example/core-{}", n)},
        {"signedHeaders",
         {{"x-amz-date", "20261227T100000Z"}, {"x-amz-meta-n", std::to_string(n)}}}};
    return http::Response::Json(201, json{{"data", data}}.dump());
  }
  return std::nullopt;
}

http::Response CoreDumpBackEnd::Put(const http::Request& req) {
  std::lock_guard l(mu_);
  if (req.method != "PUT" || req.path.rfind("/upload/", 0) != 0)
    return http::Response::Text(404, "not an upload");
  // A failed upload uses up one count and is not recorded, so Uploads() holds accepted ones only.
  if (fail_uploads_ > 0) {
    --fail_uploads_;
    return http::Response::Text(fail_status_, fail_body_);
  }
  Upload u{req.target, {}, req.body};
  for (const auto& [k, v] : req.headers) u.headers[k] = v;
  uploads_.push_back(std::move(u));
  return http::Response::Text(200, "");
}

void CoreDumpBackEnd::SetChoice(std::vector<std::string> serials) {
  std::lock_guard l(mu_);
  choice_ = std::move(serials);
}

void CoreDumpBackEnd::RateLimit(int n) {
  std::lock_guard l(mu_);
  rate_limit_ = n;
}

void CoreDumpBackEnd::FailUploads(int status, std::string body, int n) {
  std::lock_guard l(mu_);
  fail_status_ = status;
  fail_body_ = std::move(body);
  fail_uploads_ = n;
}

std::vector<std::map<std::string, std::string>> CoreDumpBackEnd::Presigned() const {
  std::lock_guard l(mu_);
  return presigned_;
}

std::vector<CoreDumpBackEnd::Upload> CoreDumpBackEnd::Uploads() const {
  std::lock_guard l(mu_);
  return uploads_;
}

int CoreDumpBackEnd::FilterCalls() const {
  std::lock_guard l(mu_);
  return filter_calls_;
}

}  // namespace simcloud
