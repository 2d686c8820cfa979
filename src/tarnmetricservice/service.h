// The metrics service inside the site controller: New validates the track, waits (5 minutes
// by default), builds the device getter over the inventory, the onboarding signer over the
// site's request signer and the log writer into the host log, and runs the service until it
// stops or fails. Host runs the same steps for the start-up, with the waits as timers of the
// scheduler (no thread until the service runs; the service itself needs a thread of its own):
// an error is logged as "OMQ could not be started: %v"; after the back end's repeated refusal
// the service starts anew after a pause (1 h by default), any other error leaves it stopped.
//
//   tarnmetrics::Host metrics(cfg);
//   metrics.Start();  // returns at once
//   ...
//   metrics.Stop();   // ends the wait or the service, and joins the service's thread
//
// Thread-safety: New blocks its thread until stop; one service at a time per process. Host's
// methods may be called from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "base/errors/errors.h"
#include "base/utils/scheduler.h"
#include "base/utils/settings.h"
#include "devices/handler_fwd.h"
#include "metrics/apigw/common.h"
#include "metrics/service/service.h"
#include "pkg/digitalsignature/digitalsignature.h"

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
  metrics::service::Options service;                              // base_url set by the host

  // The two waits above and the service's settings; a value that does not parse is logged
  // and the default kept. The round durations are read here too: invalid ones (see
  // initMCDurations) end the process, as other invalid settings do.
  void ReadSettings(const utils::SettingLookup& lookup);
};

// Returns when stop fires (no error) or when the service could not start or stopped on a
// failure: "failed to validate track: %w", "failed to start OMQ: %w".
errors::Status New(std::stop_token stop, const Config& cfg);

// New until stop, again after the pause when the back end refused the service repeatedly.
class Host {
 public:
  // The scheduler of the waits must outlive the host.
  explicit Host(Config cfg, utils::Scheduler& scheduler = utils::Scheduler::Process());
  ~Host() { Stop(); }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Validates the track and starts the wait before the service; once.
  void Start();
  // Ends the wait, the pause or the running service; idempotent.
  void Stop();

 private:
  // New's steps before its wait, then the wait as a timer.
  void Attempt();
  // At the end of the wait: the service on a thread of its own.
  void StartService(std::string track);
  void Serve(std::stop_token stop, const std::string& track);

  const Config cfg_;
  utils::Scheduler& scheduler_;
  std::mutex mu_;
  bool stopped_ = false;   // under mu_
  std::jthread service_;   // under mu_; the service's thread (the last one ended or running)
  utils::Periodic timer_;  // under mu_; the wait before a start or the pause before the next
};

}  // namespace tarnmetrics
