/*
 * Fills the metrics configuration from Services, then hands the host to the stop list and starts
 * it. A missing base URL or signer is logged and ends only this step, so the caller gets no
 * failure to handle.
 */
#include "program/revozoro/metricsstep.h"

#include "base/log/log.h"
#include "base/utils/settings.h"
#include "program/cloudenv.h"
#include "program/revozoro/services.h"
#include "tarnmetricservice/service.h"

namespace revozoro {

void StartMetricsService(Services& s) {
  auto url = program::MetricsBaseURL(s.cloudEnvironment);
  if (!url) {
    logging::Errorf("OMQ could not be started: {}", url.error());
    return;
  }
  // Checked before any configuration is built, because the signer is dereferenced below.
  auto signer = s.site->Signer();
  if (!signer) {
    logging::Errorf("OMQ could not be started: {}", signer.error());
    return;
  }
  tarnmetrics::Config c;
  c.cloudEnv = s.cloudEnvironment;
  c.inventory = s.devices;
  c.embedded = false;
  c.orgID = s.siteRecord.OrganizationID.value_or("");
  c.siteID = s.siteRecord.ID;
  c.trackName = std::string(s.track.name());
  c.experimentalName = s.track.ExperimentalTrack();
  c.version = s.manifest.Version;
  c.signer = *signer;
  c.cloudClient = CloudDo(s);
  c.service.base_url = *url;
  // Settings are read last, on a configuration that already holds the values above.
  c.ReadSettings(utils::Getenv);
  // The host keeps the service's configuration (the inventory, the device APIs, the cloud
  // client), so it goes with its stop.
  s.stops
      .Own("metrics service", std::make_shared<tarnmetrics::Host>(std::move(c)),
           [](tarnmetrics::Host& h) { h.Stop(); })
      ->Start();
}

}  // namespace revozoro
