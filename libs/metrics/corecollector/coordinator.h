// The core-dump collector: every 20 minutes its coordinator reads the opt-in, the eligible
// devices and the back end's choice among them, starts a listener for each newly chosen
// device (in the back end's order) and stops those no longer chosen; every hour it reports
// how many listeners run.
//
// Entry point: CoreCollector::CollectCores(stop) on a thread of its own; it returns when stop
// fires, after every listener has stopped and been joined.
//
// Threads: one per running listener (a long poll waits in the device client), bounded by
// Limits::max_listeners (TARN_SC_COREDUMP_MAX_LISTENERS); chosen devices beyond it get no
// listener until others stop. The coordinator's thread alone changes the listener map;
// ActiveListeners may be read from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "metrics/apigw/client.h"
#include "metrics/corecollector/clock.h"
#include "metrics/corecollector/limits.h"
#include "metrics/corecollector/listener.h"
#include "metrics/corecollector/uploader.h"
#include "metrics/device/device.h"
#include "metrics/metricscollector/collector.h"
#include "metrics/metricscollector/consumers.h"
#include "metrics/qellogger/qellogger.h"
#include "metrics/servicemetrics/metric.h"
#include "metrics/workunit/workunit.h"

namespace metrics::listenmanager {

class ListenManager {
 public:
  // Runs one listener until its stop token fires; the logger carries "serial_number".
  using Listen = std::function<void(std::stop_token, const workunit::WorkUnit&,
                                    std::shared_ptr<const qellogger::Logger>)>;
  ListenManager(Listen listen, size_t max_listeners);
  ~ListenManager();  // stops and joins every listener
  ListenManager(const ListenManager&) = delete;
  ListenManager& operator=(const ListenManager&) = delete;

  // Listeners for exactly these units' serials (a running one is left as it is).
  void ListenOnDevices(const std::vector<workunit::WorkUnit>& units);
  size_t ActiveListeners() const { return count_.load(); }

 private:
  struct ListenUnit {
    workunit::WorkUnit workUnit;
    std::unique_ptr<std::jthread> task;  // its own stop source
  };
  Listen listen_;
  size_t max_;
  std::map<std::string, ListenUnit> current_state_;
  std::atomic<size_t> count_{0};
};

}  // namespace metrics::listenmanager

namespace metrics::corecoordinator {

using Units = std::vector<workunit::WorkUnit>;

struct Sources {
  std::function<errors::Result<bool>(std::stop_token)> optin;
  std::function<errors::Result<Units>()> devices;
  std::function<errors::Result<Units>(std::stop_token, const Units&)> filter;
};

class CoreCoordinator {
 public:
  CoreCoordinator(Sources s, listenmanager::ListenManager& manager,
                  servicemetrics::Emitter& emitter, const corecollector::Limits& limits,
                  corecollector::Clock& clock)
      : s_(std::move(s)), manager_(manager), emitter_(emitter), limits_(limits), clock_(clock) {}

  // The first pass at once, then one per coordination period; the listener count after the
  // first pass and then hourly. Returns when stop fires.
  void Start(std::stop_token stop);
  // One pass: the chosen devices get listeners, every other listener stops.
  void Pass(std::stop_token stop);
  errors::Result<Units> Chosen(std::stop_token stop);

 private:
  Sources s_;
  listenmanager::ListenManager& manager_;
  servicemetrics::Emitter& emitter_;
  const corecollector::Limits& limits_;
  corecollector::Clock& clock_;
};

}  // namespace metrics::corecoordinator

namespace metrics::corecollector {

using FilterCall = std::function<errors::Result<std::vector<apigw::FwVersionDevice>>(
    std::stop_token, const std::vector<apigw::FwVersionDevice>&)>;

// The back end's choice among the units, in the answer's order (unknown serials ignored).
class QelConfigDeviceFilterer {
 public:
  explicit QelConfigDeviceFilterer(FilterCall apigw) : apigw_(std::move(apigw)) {}
  errors::Result<corecoordinator::Units> Filter(std::stop_token stop,
                                                const corecoordinator::Units& units) const;

 private:
  FilterCall apigw_;
};

// The gateway operations the collector uses.
struct GatewayCalls {
  UploadUrlGetter presign;
  FilterCall filter;
  metricsconsumer::MetricsPutter put_metrics;
  static GatewayCalls Of(apigw::Client& c);
};

struct Parameters {
  std::function<errors::Result<bool>(std::stop_token)> OptIn;
  std::string OrgId;
  std::string SiteId;
  std::string DeploymentName;
  std::string DeploymentTrack;
  std::function<errors::Result<metricscollector::Branding>(std::stop_token)> OrgBranding;
};

struct Runtime {
  // The core-dump device client: no client time-out (DeviceClientOptions(0)).
  device::Doer device_doer;
  device::StreamDoer device_stream_doer;
  apigw::Doer cloud;  // the host's cloud client: the uploads go through it
  Limits limits;
  std::shared_ptr<Clock> clock;  // the system clock when not given
  std::chrono::milliseconds metrics_flush{std::chrono::seconds(60)};
  std::chrono::milliseconds metrics_timeout{std::chrono::seconds(10)};

  // The device doers on clients of DeviceClientOptions(0): answers read into memory (the
  // metadata calls) up to max_answer bytes; the streamed ones (the dumps) without a bound.
  static std::pair<device::Doer, device::StreamDoer> DeviceDoers(size_t max_answer = 1 << 20);
};

class CoreCollector {
 public:
  CoreCollector(Parameters p, GatewayCalls gw,
                std::function<std::vector<scmodels::Device>()> devices,
                device::DeviceCredentialsCache& creds, Runtime rt);

  void CollectCores(std::stop_token stop);
  // Listeners running now (0 before CollectCores).
  size_t ActiveListeners() const;

 private:
  Parameters p_;
  GatewayCalls gw_;
  std::function<std::vector<scmodels::Device>()> devices_;
  device::DeviceCredentialsCache& creds_;
  Runtime rt_;
  std::atomic<listenmanager::ListenManager*> manager_{nullptr};
};

}  // namespace metrics::corecollector
