// The metrics service inside the site controller: New validates the track, waits (5 minutes
// by default), builds the device getter over the inventory, the onboarding signer over the
// site's request signer and the log writer into the host log, and runs the service until it
// stops or fails. RunHost is the host's background task around it: an error is logged as
// "OMQ could not be started: %v"; after the back end's repeated refusal the service starts
// anew after a pause (1 h by default), any other error leaves it stopped.
//
//   utils::TaskGroup metrics;
//   metrics.Spawn([cfg](std::stop_token st) { tarnmetrics::RunHost(st, cfg); });
//
// Thread-safety: New and RunHost block their thread until stop; one at a time per process.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "devices/handler.h"
#include "metrics/apigw/common.h"
#include "metrics/service/service.h"
#include "pkg/digitalsignature/digitalsignature.h"
#include "pkg/errors/errors.h"
#include "pkg/utils/settings.h"

namespace tarnmetrics {

struct Config {
  std::string cloudEnv;  // "dev", "stage", "prod"
  std::shared_ptr<devices::Handler> inventory;
  bool embedded = false;
  std::string orgID, siteID;
  std::string trackName, experimentalName;  // the two parts of the site's track
  std::string version;
  std::shared_ptr<digitalsignature::Handler> signer;  // the site's request signer
  metrics::apigw::Doer cloudClient;                   // the host's cloud HTTP client
  std::string appName;

  std::chrono::milliseconds startDelay{std::chrono::minutes(5)};  // TARN_SC_METRICS_START_DELAY
  std::chrono::milliseconds restartPause{std::chrono::hours(1)};  // TARN_SC_METRICS_RESTART_PAUSE
  metrics::service::Options service;  // base_url set by the host; durations set by New

  // The two waits above and the service's settings; a value that does not parse is logged
  // and the default kept.
  void ReadSettings(const utils::SettingLookup& lookup);
};

// Returns when stop fires (no error) or when the service could not start or stopped on a
// failure: "failed to validate track: %w", "failed to start OMQ: %w".
errors::Status New(std::stop_token stop, const Config& cfg);

// New until stop, again after the pause when the back end refused the service repeatedly.
void RunHost(std::stop_token stop, const Config& cfg);

}  // namespace tarnmetrics
