// The core-dump collector: every 20 minutes its coordinator reads the opt-in, the eligible
// devices and the back end's choice among them, starts a listener for each newly chosen
// device (in the back end's order) and stops those no longer chosen; every hour it reports
// how many listeners run.
//
// Entry point: CoreCollector::CollectCores(stop) on a thread of its own; it returns when stop
// fires, after every listener has stopped and its last turn has ended.
//
// Threads: no thread per listener. Listeners take turns (one long poll each, which waits in
// the device client) on one pool of Limits::listen_threads (TARN_SC_COREDUMP_LISTEN_THREADS);
// between turns a listener waits on the clock's timer and holds no thread. At most
// Limits::max_listeners (TARN_SC_COREDUMP_MAX_LISTENERS) listeners run; chosen devices beyond
// it get none until others stop. The coordinator's thread alone changes the listener map;
// ActiveListeners may be read from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/utils/pool.h"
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
  // One device's listener, as turns (see corelistener::CoredumpListener::Turn).
  class Listener {
   public:
    virtual ~Listener() = default;
    // The wait before the next turn, or nullopt when the listener is done.
    virtual std::optional<std::chrono::milliseconds> Turn(std::stop_token stop) = 0;
    // Once, after the last turn.
    virtual void Stopped() {}
  };
  // A listener for the unit; the logger carries "serial_number".
  using Make = std::function<std::unique_ptr<Listener>(const workunit::WorkUnit&,
                                                       std::shared_ptr<const qellogger::Logger>)>;
  ListenManager(Make make, size_t max_listeners, size_t threads, corecollector::Clock& clock);
  ~ListenManager();  // stops every listener and waits for its turn to end
  ListenManager(const ListenManager&) = delete;
  ListenManager& operator=(const ListenManager&) = delete;

  // Listeners for exactly these units' serials (a running one is left as it is).
  void ListenOnDevices(const std::vector<workunit::WorkUnit>& units);
  size_t ActiveListeners() const { return count_.load(); }

  struct Running;

 private:
  void Submit(const std::shared_ptr<Running>& r);
  void TakeTurn(const std::shared_ptr<Running>& r);
  static void Stop(Running& r);

  Make make_;
  size_t max_;
  corecollector::Clock& clock_;
  std::map<std::string, std::shared_ptr<Running>> current_state_;
  std::atomic<size_t> count_{0};
  utils::WorkerPool turns_;  // last: its jobs use the members above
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
