// The metrics service's entry: Run builds, in this order, the service logger, the round
// durations, the device credentials cache, the gateway client (retried until it can be made),
// the cloud logger, the opt-in and branding caches, the metrics collection, the core-dump
// collection (when a collector is given) and the device reporter, and then waits for its stop.
//
//   auto st = metrics::service::Run(stop, signer, devices, doer, writer, true, cfg, opts);
//
// Run returns when stop fires (no error), when the durations are invalid (before anything is
// sent), or when the back end refused the service's key right after a new registration
// (ErrRepeatedlyFailedToOnboard): that refusal stops the service, not the process. Either way
// every task has ended and been joined before Run returns: jobs first (the worker pool), then
// the collection with its stop sequence, the core dumps, the reporter, and the gateway last.
//
// Thread-safety: Run blocks the calling thread; one Run at a time per process (the service
// logger is process-wide).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "base/errors/errors.h"
#include "base/utils/settings.h"
#include "metrics/apigw/client.h"
#include "metrics/apigw/datasigner.h"
#include "metrics/device/device.h"
#include "metrics/qellogger/qellogger.h"
#include "metrics/service/coredumps.h"

namespace metrics::service {

// What the host hands to Run, in this order.
struct RunConfig {
  std::string DeploymentName;  // cloud environment: "dev", "stage", "prod"
  std::string OrgId;
  std::string SiteId;
  std::string DeploymentTrack;  // the metrics track
  bool IsEmbedded = false;
  std::string AppName;
  std::string Version;
};

struct Durations {
  std::chrono::minutes round{60};
  std::chrono::minutes collection{60};
};

// The host's settings for the service (README "Limits").
struct Options {
  std::string base_url;  // of the metrics back end, "https://host[:port]"
  std::string key_dir;   // of the service key file; "" = the working directory
  apigw::GatewayLimits limits;
  std::chrono::milliseconds gateway_retry{
      std::chrono::minutes(5)};  // TARN_SC_METRICS_GATEWAY_RETRY
  std::chrono::milliseconds report_every{std::chrono::hours(1)};
  std::size_t workers = 16;  // device jobs at once: TARN_SC_METRICS_WORKERS
  std::chrono::milliseconds stats_flush{std::chrono::seconds(60)};  // TARN_SC_METRICS_STATS_FLUSH
  std::chrono::milliseconds device_timeout{std::chrono::seconds(120)};
  apigw::Clock clock = apigw::Clock::Real();
  // The round durations (WORKER_ROUND_WAIT_MIN, COLLECTION_PERIOD_MIN); read after the first
  // log line.
  std::function<errors::Result<Durations>()> durations;
  // The device HTTP exchange; null: a device client of the service's own.
  device::Doer device_doer;
  // Null: no core dumps are collected.
  std::shared_ptr<CoreDumpCollector> core_dumps;

  // The settings named above (and the gateway's) replace the defaults; a value that does not
  // parse is logged and the default kept.
  static Options FromSettings(const utils::SettingLookup& lookup);
};

errors::Status Run(std::stop_token stop, apigw::OnboardingRequestSigner signer,
                   std::shared_ptr<const device::DeviceCredsClient> devices, apigw::Doer doer,
                   std::shared_ptr<qellogger::Writer> log_writer, bool running_as_lib,
                   RunConfig cfg, Options opts);

}  // namespace metrics::service
