#include "metrics/apigw/datasigner.h"

#include <fmt/format.h>

#include <condition_variable>
#include <random>

#include "base/utils/settings.h"
#include "metrics/qellogger/qellogger.h"

namespace metrics::apigw {

Clock Clock::Real() {
  return Clock{
      .now = [] { return std::chrono::system_clock::now(); },
      .sleep =
          [](std::chrono::milliseconds d, std::stop_token stop) {
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock l(m);
            return !cv.wait_for(l, stop, d, [] { return false; }) && !stop.stop_requested();
          },
  };
}

bool VerifierDevFromEnvironment() { return utils::Getenv("SCS_VERIFIER_CLOUDENV") == "dev"; }

DataSigner::DataSigner(SignerConfig cfg, OnboardingRequestSigner signer, Doer doer)
    : cfg_(std::move(cfg)), signer_(std::move(signer)), doer_(std::move(doer)) {
  onboard_url_ = cfg_.base_url + "/onboard";
  user_agent_ = fmt::format("{} ({}/{})", cfg_.user_agent_base, cfg_.env, cfg_.track);
}

errors::Result<std::unique_ptr<DataSigner>> DataSigner::New(std::stop_token stop, SignerConfig cfg,
                                                            OnboardingRequestSigner signer,
                                                            Doer doer) {
  if (cfg.base_url.rfind("https://", 0) != 0 && cfg.base_url.rfind("http://", 0) != 0) {
    return errors::Failf("invalid metrics back-end URL {:?}", cfg.base_url);
  }
  std::unique_ptr<DataSigner> s(new DataSigner(std::move(cfg), std::move(signer), std::move(doer)));
  const std::string path = s->KeyPath();
  auto loaded = GetPrivateKeyFromDisk(path);
  if (loaded && *loaded) {
    s->key_ = **loaded;
  } else {
    if (!loaded) {
      // An unusable key file is replaced by a new registration.
      if (auto d = DeletePrivateKeyFromDisk(path); !d)
        return errors::Fail(errors::Join({loaded.error(), d.error()}));
    }
    if (auto r = s->OnboardIfNeeded(stop); !r) return errors::Fail(r.error());
  }
  int extra = 0;
  if (s->cfg_.token_extra_minutes) {
    extra = s->cfg_.token_extra_minutes();
  } else {
    std::random_device rd;
    extra = std::uniform_int_distribution<int>(0, 14)(rd);
  }
  auto valid_for = s->cfg_.token_lifetime + std::chrono::minutes(extra);
  DataSigner* raw = s.get();
  s->tokens_ = std::make_unique<valuecache::Cache>([raw] { return raw->MakeTokenNow(); }, valid_for,
                                                   s->cfg_.clock.now);
  (void)s->tokens_->Value();
  return s;
}

ServiceKey DataSigner::CurrentKey() const {
  std::lock_guard l(key_mu_);
  return key_;
}

std::string DataSigner::MakeTokenNow() {
  auto key = CurrentKey();
  if (!key) {
    qellogger::Errorf("Could not create token: {}", "no service key");
    return "";
  }
  auto t = MakeToken(*key, cfg_.site_id);
  if (!t) {
    qellogger::Errorf("Could not create token: {}", t.error().Message());
    return "";
  }
  return *t;
}

errors::Status DataSigner::Authenticate(http::client::Request& req) {
  req.header.Add("X-Tarn-Qlx-Site-Id", cfg_.site_id);
  req.header.Add("X-Tarn-Qlx-Org-Id", cfg_.org_id);
  req.header.Add("X-Tarn-Qlx-Track", cfg_.track);
  req.header.Add("User-Agent", user_agent_);
  req.header.Add("X-Tarn-Qel-Jwt", tokens_ ? tokens_->Value() : "");
  return errors::Ok();
}

uint64_t DataSigner::Registrations() const { return registrations_.load(); }

errors::Status DataSigner::OnboardIfNeeded(std::stop_token stop) {
  std::unique_lock l(mux_);
  if (onboarded_ && cfg_.clock.now() - last_onboard_ < cfg_.min_onboard_interval)
    return errors::Ok();

  auto key = GeneratePrivateKey();
  if (!key) return errors::Fail(key.error());
  std::string body = EncodePublicKey(**key);

  http::client::Header headers;
  headers.Set("X-Tarn-Qel-Body-Digest", CreateDigest(body));
  headers.Set("X-Tarn-Qlx-Site-Id", cfg_.site_id);
  headers.Set("X-Tarn-Qlx-Org-Id", cfg_.org_id);
  if (!signer_) return errors::Fail("no site request signer");
  if (auto s = signer_(stop, headers); !s) return errors::Fail(s.error());

  http::client::Request req;
  req.method = "POST";
  req.url = onboard_url_;
  req.header = headers;
  if (cfg_.verifier_dev) req.header.Set("X-Tarn-Verifier-Cloud-Env", "dev");
  req.body = body;
  req.stop = stop;
  req.timeout = cfg_.onboard_timeout;
  req.max_response_body_bytes = cfg_.max_answer_bytes;

  errors::Result<http::client::Response> resp = errors::Fail("not sent");
  for (;;) {
    resp = doer_(req);
    if (resp) break;
    // An answer, only too long: the back end's, not a failure of the way there.
    if (resp.error().Is(http::client::ErrResponseTooLarge))
      return errors::Wrap(resp.error(), "onboarding answer refused");
    if (stop.stop_requested()) return errors::Fail(http::client::ErrCanceled);
    qellogger::Warnf("The onboarding request failed (will soon try again): {}",
                     resp.error().Message());
    if (!cfg_.clock.sleep(cfg_.onboard_retry, stop)) return errors::Fail(http::client::ErrCanceled);
  }
  if (resp->status_code != 200) return errors::Failf("non-200 status code: {}", resp->status_code);
  if (auto s = SavePrivateKeyOnDisk(KeyPath(), **key); !s) return errors::Fail(s.error());
  {
    std::lock_guard kl(key_mu_);
    key_ = *key;
  }
  // The retry after a refused token must carry the new key's token.
  if (tokens_) tokens_->Expire();
  last_onboard_ = cfg_.clock.now();
  onboarded_ = true;
  ++registrations_;
  return errors::Ok();
}

}  // namespace metrics::apigw
