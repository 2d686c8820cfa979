// The gateway's request authenticator: it keeps the service key (loading its key file or
// registering a new key at "/onboard"), adds the identity headers and the service-key token to
// every request, and registers a new key when the back end refuses the token.
//
// A registration generates a key, has the site's request signer vouch for the request, and
// only after the back end's 200 and a saved key file does the new key replace the old one; the
// token is renewed at once, so the very next request carries the new key's token. Registrations
// run one at a time and at most one a minute (a caller that waited for one that succeeded
// returns at once). Transport failures of the registration are retried every 10 minutes until
// stop; every wait ends on stop.
//
// Thread-safe: Authenticate from any number of threads; OnboardIfNeeded serialised.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "metrics/apigw/common.h"
#include "metrics/apigw/keys.h"
#include "metrics/apigw/valuecache.h"

namespace metrics::apigw {

// Adds the site signature ("X-Tarn-Qlx-Site-Jwt") to the header map.
using OnboardingRequestSigner =
    std::function<errors::Status(std::stop_token, http::client::Header&)>;

// What the gateway needs of its authenticator.
class SignedRequestCreator {
 public:
  virtual ~SignedRequestCreator() = default;
  virtual errors::Status Authenticate(http::client::Request& req) = 0;
  virtual errors::Status OnboardIfNeeded(std::stop_token stop) = 0;
};

// Whether SCS_VERIFIER_CLOUDENV is exactly "dev": the onboarding request then names the dev
// verifier ("X-Tarn-Verifier-Cloud-Env").
bool VerifierDevFromEnvironment();

struct SignerConfig {
  std::string base_url;         // "https://host[:port]" of the metrics back end
  std::string user_agent_base;  // "TarnMetricsService(SC)/<version>"
  std::string env, track, site_id, org_id;
  std::string dir;  // of the key file; "" = the working directory
  std::string key_file = kKeyFileName;
  bool verifier_dev = VerifierDevFromEnvironment();
  std::chrono::milliseconds onboard_retry{std::chrono::minutes(10)};
  std::chrono::milliseconds onboard_timeout{std::chrono::seconds(60)};  // one exchange
  std::chrono::milliseconds min_onboard_interval{std::chrono::seconds(60)};
  size_t max_answer_bytes = 1 << 20;  // of the onboarding answer (TARN_SC_METRICS_MAX_ANSWER_BYTES)
  std::chrono::milliseconds token_lifetime{std::chrono::hours(2)};
  std::function<int()> token_extra_minutes;  // 0..14; null: drawn at random
  Clock clock = Clock::Real();
};

class DataSigner : public SignedRequestCreator {
 public:
  // Loads the key file; an unusable one is deleted and a new key registered (which can wait
  // long: the back end's answer is awaited until stop).
  static errors::Result<std::unique_ptr<DataSigner>> New(std::stop_token stop, SignerConfig cfg,
                                                         OnboardingRequestSigner signer, Doer doer);

  // Adds "X-Tarn-Qlx-Site-Id", "X-Tarn-Qlx-Org-Id", "X-Tarn-Qlx-Track", "User-Agent" and
  // "X-Tarn-Qel-Jwt". Never fails.
  errors::Status Authenticate(http::client::Request& req) override;
  errors::Status OnboardIfNeeded(std::stop_token stop) override;

  std::string Token() { return tokens_->Value(); }
  const std::string& UserAgent() const { return user_agent_; }
  std::string KeyPath() const { return KeyFilePath(cfg_.dir, cfg_.key_file); }
  uint64_t Registrations() const;
  std::chrono::milliseconds TokenValidFor() const { return tokens_->ValidFor(); }

 private:
  DataSigner(SignerConfig cfg, OnboardingRequestSigner signer, Doer doer);
  std::string MakeTokenNow();
  ServiceKey CurrentKey() const;

  SignerConfig cfg_;
  OnboardingRequestSigner signer_;
  Doer doer_;
  std::string onboard_url_, user_agent_;

  mutable std::mutex key_mu_;
  ServiceKey key_;

  std::mutex mux_;  // one registration at a time
  std::chrono::system_clock::time_point last_onboard_{};
  bool onboarded_ = false;
  std::atomic<uint64_t> registrations_{0};

  std::unique_ptr<valuecache::Cache> tokens_;
};

}  // namespace metrics::apigw
