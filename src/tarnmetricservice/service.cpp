#include "tarnmetricservice/service.h"

#include "pkg/log/log.h"
#include "pkg/text/text.h"
#include "pkg/utils/utils.h"
#include "tarnmetricservice/inventory.h"
#include "tarnmetricservice/omqlogwriter.h"
#include "tarnmetricservice/tarnmetrics.h"

namespace tarnmetrics {

namespace {

// The onboarding request signer of the gateway: the site's signature over the header map.
metrics::apigw::OnboardingRequestSigner SignerOf(std::shared_ptr<digitalsignature::Handler> h) {
  return [h](std::stop_token, http::client::Header& header) -> errors::Status {
    if (!h) return errors::Fail("no site request signer");
    if (auto r = h->SignRequest(&header); !r) return tl::unexpected(r.error());
    return errors::Ok();
  };
}

std::string WaitText(std::chrono::milliseconds d) {
  return d == std::chrono::minutes(5) ? "5m" : text::FormatDuration(d);
}

}  // namespace

void Config::ReadSettings(const utils::SettingLookup& lookup) {
  auto base_url = service.base_url;
  auto key_dir = service.key_dir;
  service = metrics::service::Options::FromSettings(lookup);
  service.base_url = base_url;
  service.key_dir = key_dir;
  utils::ReadPositiveSetting(lookup, "TARN_SC_METRICS_START_DELAY", startDelay);
  utils::ReadPositiveSetting(lookup, "TARN_SC_METRICS_RESTART_PAUSE", restartPause);
}

errors::Status New(std::stop_token stop, const Config& cfg) {
  auto track = validateTrack(cfg.trackName, cfg.experimentalName);
  if (!track) return errors::Wrap(track.error(), "failed to validate track");
  logging::Infof("Waiting {} before starting OMQ...", WaitText(cfg.startDelay));
  if (!utils::Sleep(stop, cfg.startDelay)) return errors::Ok();
  logging::Infof("Starting OMQ...");

  auto inventory = std::make_shared<device>(*cfg.inventory);
  auto getter = std::make_shared<const metrics::device::DeviceCredsClient>(
      [inventory, keep = cfg.inventory] { return inventory->GetDevices(); },
      [inventory](const std::string& serial) { return inventory->GetDevice(serial); });
  auto opts = cfg.service;
  opts.durations = [] { return initMCDurations(utils::Getenv); };
  metrics::service::RunConfig rc{.DeploymentName = cfg.cloudEnv,
                                 .OrgId = cfg.orgID,
                                 .SiteId = cfg.siteID,
                                 .DeploymentTrack = *track,
                                 .IsEmbedded = cfg.embedded,
                                 .AppName = cfg.appName,
                                 .Version = cfg.version};
  auto st = metrics::service::Run(stop, SignerOf(cfg.signer), getter, cfg.cloudClient,
                                  std::make_shared<OMQLogWriter>(), true, rc, opts);
  if (!st) return errors::Wrap(st.error(), "failed to start OMQ");
  return errors::Ok();
}

void RunHost(std::stop_token stop, const Config& cfg) {
  while (!stop.stop_requested()) {
    auto st = New(stop, cfg);
    if (st || stop.stop_requested()) return;
    logging::Errorf("OMQ could not be started: {}", st.error());
    if (!errors::Is(st.error(), metrics::apigw::ErrRepeatedlyFailedToOnboard)) return;
    logging::Infof("Starting OMQ again in {}", text::FormatDuration(cfg.restartPause));
    if (!utils::Sleep(stop, cfg.restartPause)) return;
  }
}

}  // namespace tarnmetrics
