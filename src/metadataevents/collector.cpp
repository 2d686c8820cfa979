/*
 * Builds the metadata event collector for one site and chooses the backend it talks to.
 * NewMetadataCollector fetches and parses the signing key, wraps the signer in a cache, resolves
 * the base URL and hands all of it to siteCollector. That class creates the stream runner, event
 * sender and schedules getter, wires them into one MetadataEventCollector and forwards every call
 * to it. The sender and the getter share one signer, so a token cached for one also serves the
 * other.
 */
#include <fmt/format.h>

#include "base/log/log.h"
#include "jws/jws.h"
#include "metadataevents/httpnet/httpnet.h"
#include "metadataevents/jwtsigner/jwtsigner.h"
#include "metadataevents/metadataevents.h"
#include "metadataevents/stream/stream.h"
#include "metadataevents/topics/topics.h"

namespace metadataevents {

namespace {

// Written without a trailing slash because Setting strips slashes from overrides but returns these
// defaults untouched.
constexpr char kDevURL[] = "https://metadata-events.dev.tarn.com";
constexpr char kStageURL[] = "https://metadata-events.stage.tarn.com";
constexpr char kProdURL[] = "https://metadata-events.tarn.com";

}  // namespace

cachingSigner::cachingSigner(std::shared_ptr<metadata::Signer> inner,
                             std::chrono::milliseconds reuse, Clock now)
    : inner_(std::move(inner)), reuse_(reuse), now_(std::move(now)) {}

// Keeps a single token, for the last site and organisation asked for; a call with another pair
// replaces it.
errors::Result<std::string> cachingSigner::GenerateSignedToken(const std::string& siteID,
                                                               const std::string& orgID) {
  // Held while signing too, so callers that arrive together wait and then reuse one signature
  // instead of each making their own.
  std::lock_guard l(mu_);
  // Taken before signing, so the time spent signing counts towards the token's age.
  const auto t = now_();
  // With a reuse time of 60 s and a token made at 100 s, a call at 159 s gets it back and one at
  // 160 s signs anew. The t >= made_ test drops the token if the clock has stepped back, when its
  // age is unknown.
  if (!token_.empty() && siteID == siteID_ && orgID == orgID_ && t >= made_ && t - made_ < reuse_)
    return token_;
  auto tok = inner_->GenerateSignedToken(siteID, orgID);
  // A failed signing leaves the cached token and its pair as they were, and the next call that
  // cannot use them tries again.
  if (!tok) return tok;
  token_ = *tok;
  siteID_ = siteID;
  orgID_ = orgID;
  made_ = t;
  return tok;
}

namespace {

// The collector with the parts every device shares; they go after it, the stream threads last.
class siteCollector final : public metadataCollector {
 public:
  siteCollector(std::shared_ptr<metadata::CustomLogger> logger, metadata::Config config,
                std::shared_ptr<metadata::Doer> doer, std::shared_ptr<metadata::Signer> signer,
                const utils::SettingLookup& lookup)
      : runner_(
            std::make_shared<metadata::StreamRunner>(metadata::RunnerOptionsFromSettings(lookup))),
        sender_(std::make_shared<metadata::EventSender>(
            logger, config, doer, signer, metadata::SenderOptionsFromSettings(lookup))),
        getter_(std::make_shared<metadata::SchedulesGetter>(logger, config, doer, signer)) {
    // The initialiser list has already built runner_, sender_ and getter_, which the parts below
    // share.
    metadata::CollectorParts p;
    p.logger = logger;
    p.filter = std::make_shared<metadata::Filter>(
        logger, std::make_shared<const topics::NiceNames>(), sender_);
    // Captures the shared pointer and not this, so the getter lives as long as the function that
    // uses it.
    p.fetch = [g = getter_](std::stop_token st, const std::string& key, bool& transient) {
      return g->getDeviceSchedules(st, key, transient);
    };
    p.digester = std::make_shared<metadata::HandlerDigester>(
        std::make_shared<httpnet::DigestHandler>(httpnet::LimitsFromSettings(lookup)));
    p.runner = runner_;
    mec_ = std::make_unique<metadata::MetadataEventCollector>(std::move(p));
  }
  ~siteCollector() override {
    // The collector drops its retries still waiting in the runner's pool and waits for the
    // running ones; the runner's threads end after it.
    mec_.reset();
    runner_->Stop();
  }

  errors::Status Start(const metadata::Device& device, std::stop_token stop) override {
    return mec_->Start(device, std::move(stop));
  }
  void Stop(const std::string& deviceID) override { mec_->Stop(deviceID); }
  void StopAll() override { mec_->StopAll(); }
  void UpdateAllSchedules() override { mec_->UpdateAllSchedules(); }
  errors::Status UpdateSchedules(const DeviceIdentity& id, std::stop_token stop) override {
    return mec_->UpdateSchedules(id, std::move(stop));
  }

 private:
  // Declared in the order they are built; mec_ comes last because its parts hold the other three.
  std::shared_ptr<metadata::StreamRunner> runner_;
  std::shared_ptr<metadata::EventSender> sender_;
  std::shared_ptr<metadata::SchedulesGetter> getter_;
  std::unique_ptr<metadata::MetadataEventCollector> mec_;
};

std::string Setting(const utils::SettingLookup& lookup, const char* name, const char* def) {
  std::string v = lookup(name);
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v.empty() ? def : v;
}

}  // namespace

// Names other than "dev" and "stage", the empty one included, go to production.
std::string BaseURLFor(const std::string& cloudEnv, const utils::SettingLookup& lookup) {
  if (cloudEnv == "dev") return Setting(lookup, "TARN_SC_METADATA_EVENTS_URL_DEV", kDevURL);
  if (cloudEnv == "stage") return Setting(lookup, "TARN_SC_METADATA_EVENTS_URL_STAGE", kStageURL);
  return Setting(lookup, "TARN_SC_METADATA_EVENTS_URL_PROD", kProdURL);
}

errors::Result<std::shared_ptr<metadataCollector>> NewMetadataCollector(
    const signinKeyGetter& keys, const std::string& cloudEnv, const std::string& orgID,
    const std::string& siteID, std::shared_ptr<metadata::Doer> doer,
    const utils::SettingLookup& lookup) {
  // The key is read once, here; the signer keeps it for the collector's lifetime. A key that
  // cannot be fetched or parsed ends construction with that error, before any collector part
  // exists.
  auto pem = keys();
  if (!pem) return tl::unexpected(pem.error());
  auto key = jws::RSAKey::FromPEM(*pem);
  if (!key) return tl::unexpected(key.error());
  // A token is valid 300 s; signing one per event would cost an RSA signature per event.
  std::chrono::milliseconds reuse = std::chrono::seconds(60);
  utils::ReadPositiveSetting(lookup, "TARN_SC_METADATA_TOKEN_REUSE", reuse);
  // The cap holds whatever the setting says, so a large reuse time cannot stretch past
  // kMaxTokenReuse.
  auto signer = std::make_shared<cachingSigner>(
      std::make_shared<jwtsigner::JwtSigner>(*key, "PS512"), std::min(reuse, kMaxTokenReuse));
  const std::string base = BaseURLFor(cloudEnv, lookup);
  logging::Infof("Metadata event service backend: {}", base);
  return std::make_shared<siteCollector>(
      std::make_shared<Logger>(),
      metadata::Config{base, orgID, siteID, metadata::AnswerLimitFromSettings(lookup)},
      std::move(doer), std::move(signer), lookup);
}

}  // namespace metadataevents
