// The device metrics collector: once per round it reads the opt-in, takes the eligible
// devices and starts one job per device on the shared worker pool, spread over the
// collection period or at each serial's fixed second of the hour.
//
// Thread-safety: CollectMetrics runs on one thread; it returns when its stop token fires,
// after the stop sequence (counter sent, consumers closed, relayer closed).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "metrics/device/device.h"
#include "metrics/metricscollector/consumers.h"
#include "metrics/metricscollector/fulfill.h"
#include "metrics/metricscollector/job.h"

namespace metrics::metricscollector {

struct Branding {
  std::string endpoint;
  std::vector<std::string> client_ids;
};

// The organisation's branding through get, logged; empty when the endpoint fails, so that the
// round goes on without it.
Branding FetchBranding(const std::function<errors::Result<Branding>(std::stop_token)>& get,
                       std::stop_token stop);

struct Parameters {
  std::function<errors::Result<bool>(std::stop_token)> OptIn;
  std::string OrgId;
  std::string SiteId;
  std::chrono::milliseconds SCHTTPClientTimeout{std::chrono::seconds(120)};
  std::string DeploymentName;
  std::string DeploymentTrack;
  std::function<errors::Result<Branding>(std::stop_token)> OrgBranding;
  std::string ToolNameVersion;
  bool IsEmbeddedDevice = false;
  std::string LocalSerialNumber;
  std::chrono::milliseconds RoundDuration{std::chrono::minutes(60)};
  std::chrono::milliseconds CollectionDuration{std::chrono::minutes(60)};
  std::string SCAppName;
  std::string SCVersion;
  bool RunningAsLib = true;
};

// What the collector runs on, injected so that tests drive it.
struct Runtime {
  // The device HTTP exchange (the device client); the collector wraps it in the performer.
  device::Doer device_doer;
  orderfullfiller::Schedule schedule;
  // Waits for the next round tick; false when stop fired. The ticker holds one tick.
  std::function<bool(std::stop_token)> next_tick;
  orderfullfiller::LocalClock local_clock = orderfullfiller::LocalClock::Real();
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
  std::chrono::milliseconds job_timeout{std::chrono::seconds(90)};
  size_t max_document = 6 * 1024 * 1024 - 1;
  std::chrono::milliseconds metrics_flush{std::chrono::seconds(60)};
  std::chrono::milliseconds metrics_timeout{std::chrono::seconds(60)};
};

// A ticker of period d that holds at most one tick (missed ticks are not made up).
std::function<bool(std::stop_token)> RealTicker(std::chrono::milliseconds d);

class MetricsCollector {
 public:
  MetricsCollector(Parameters params, MessageRelayer& relayer,
                   metricsconsumer::MetricsPutter putter,
                   std::function<std::vector<scmodels::Device>()> devices,
                   device::DeviceCredentialsCache& creds, Runtime rt);

  void CollectMetrics(std::stop_token stop);

 private:
  Parameters p_;
  MessageRelayer& relayer_;
  metricsconsumer::MetricsPutter putter_;
  std::function<std::vector<scmodels::Device>()> devices_;
  device::DeviceCredentialsCache& creds_;
  Runtime rt_;
};

}  // namespace metrics::metricscollector
