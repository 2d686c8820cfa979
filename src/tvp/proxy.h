// The token-validating proxy of the device-hosted mode (this program never starts it): admits
// only requests with a valid cloud token (jwt.h) and forwards them to the device's own web
// server, answering its digest challenge as the device user "root" with the HA1 of the
// device's password file. Requests, refusals and failures go to the telemetry relay in batches
// ("/v2/track", at most 1024 items or every 10 s; at most 10,000 wait, the oldest dropped).
// The key set is fetched with back-off (1 s doubling to 512 s), refreshed daily and when a
// token names an unknown key (at most every 10 min).
//
// Thread-safe: Handle may run on many threads at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <thread>

#include "base/errors/errors.h"
#include "http/message.h"
#include "httpclient/client.h"
#include "tvp/digest.h"
#include "tvp/jwt.h"

namespace tvp {

struct Settings {
  std::string listen = "127.0.0.1:1012";
  std::string upstream = "http://127.0.0.3";
  std::string password_file = "/etc/apache2/digest_auth_passwd";
  std::string authorizer_stage = "https://authorizer.stage.tarncloud.example";
  std::string authorizer_prod = "https://authorizer.tarncloud.example";
  std::string telemetry_url = "https://telemetry.tarncloud.example";
  std::string instrumentation_key;
  std::size_t max_body_bytes = 16u << 20;  // larger: 413
  std::chrono::milliseconds upstream_timeout = std::chrono::seconds(60);
  std::chrono::milliseconds fetch_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds min_backoff = std::chrono::seconds(1);
};

// TARN_SC_TVP_LISTEN, TARN_SC_TVP_UPSTREAM, TARN_SC_TVP_PASSWORD_FILE,
// TARN_SC_TVP_AUTHORIZER_STAGE, TARN_SC_TVP_AUTHORIZER_PROD, TARN_SC_TVP_TELEMETRY_URL,
// TARN_SC_TVP_INSTRUMENTATION_KEY.
Settings SettingsFromEnv();

class Proxy {
 public:
  Proxy(std::string org_id, std::string dev_iam_id, std::string cloud_env, std::string version,
        std::string track, Settings settings = SettingsFromEnv());
  ~Proxy();
  // The key-set URL of the cloud environment.
  std::string KeySetURL() const;
  // One incoming request, answered.
  http::Response Handle(http::Request& req);
  // Starts the key-set fetch and the telemetry sender, and serves until stop.
  errors::Status Run(std::stop_token stop);
  // For tests: the key set as fetched, and the telemetry items waiting.
  JWT& Checker() { return jwt_; }
  std::size_t PendingTelemetry();

 private:
  void Track(const std::string& method, const std::string& path, long long micros,
             const std::string& result, nlohmann::json properties);
  void SendTelemetry(std::stop_token stop);
  void FetchKeys(std::stop_token stop);
  errors::Result<http::client::Response> Forward(const http::Request& req);

  std::string cloud_env_, version_, track_, run_id_;
  Settings settings_;
  JWT jwt_;
  http::client::Client upstream_, cloud_;
  std::mutex digest_mu_;
  DigestSession session_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<nlohmann::json> items_;
  bool refresh_ = false;
  std::chrono::steady_clock::time_point last_refresh_{};
};

}  // namespace tvp
