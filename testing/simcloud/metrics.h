// The simulated metrics back end over HTTPS on 127.0.0.1 (an ephemeral port).
//
// "/onboard": the body must be an "RSA PUBLIC KEY" PEM whose SHA-256 matches
// "X-Tarn-Qel-Body-Digest", the identity headers must be the site's, and "X-Tarn-Qlx-Site-Jwt"
// must verify (PS512) with the site's certificate and cover those headers; the key is then the
// registered one. Every other path needs gzip bodies, the identity headers, and a token
// ("X-Tarn-Qel-Jwt", PS256) that verifies with the registered key and names the site, else 401.
// Kept: device records (split at 0x00), log lines, service metrics, reported devices.
// "/optin", "/client_ids/org" and "/devices" answer as the switches say.
// Switches: refuse the next n tokens (or all), a status for a path, a delay for every answer.
// Thread-safe.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "http/server.h"
#include "testing/simcloud/coredumps.h"

namespace simcloud {

class MetricsBackEnd {
 public:
  struct Options {
    std::string site_cert_pem;  // the certificate the site JWT is signed for
    std::string site_id, org_id;
  };
  static errors::Result<std::unique_ptr<MetricsBackEnd>> Start(Options opts);
  ~MetricsBackEnd();

  std::string BaseURL() const;  // "https://127.0.0.1:<port>"
  const std::string& CACertPEM() const { return caPEM_; }

  // The next n authenticated requests get 401 whatever their token; -1: every one.
  void RefuseTokens(int n);
  void SetStatus(const std::string& path, int status);  // 0: the normal answer
  void SetDelay(std::chrono::milliseconds d);
  void SetOptIn(bool optin);
  void SetBranding(std::optional<nlohmann::json> branding);  // nullopt: 404
  // "/coredumps/filter" and "/artifacts/presign" (coredumps.h); without, the filter chooses
  // no device.
  void SetCoreDumps(std::shared_ptr<CoreDumpBackEnd> c);

  int Onboardings() const;
  std::string RegisteredKey() const;
  std::vector<std::string> Records() const;
  std::vector<std::string> LogLines() const;
  std::vector<nlohmann::json> ServiceMetrics() const;
  std::vector<std::vector<std::string>> ReportedDevices() const;
  // Requests per path, refused ones included.
  int Requests(const std::string& path) const;
  std::vector<std::string> Refusals() const;

 private:
  MetricsBackEnd() = default;
  http::Response Serve(const http::Request& req);
  http::Response Onboard(const http::Request& req);

  Options opts_;
  std::string caPEM_;
  mutable std::mutex mu_;
  std::string registered_key_;
  int onboardings_ = 0;
  int refuse_ = 0;
  std::map<std::string, int> status_, requests_;
  std::chrono::milliseconds delay_{0};
  bool optin_ = true;
  std::optional<nlohmann::json> branding_;
  std::vector<std::string> records_, log_lines_, refusals_;
  std::vector<nlohmann::json> service_metrics_;
  std::vector<std::vector<std::string>> reported_;
  std::shared_ptr<CoreDumpBackEnd> coredumps_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace simcloud
