/*
 * Decides which devices have a core-dump listener and keeps those listeners running. CoreCollector
 * builds the uploader, the proxy and the metric emitters, then CoreCoordinator repeats passes:
 * opt-in, device list, filter, and the resulting units go to ListenManager. The manager compares
 * them with its map, stops what is no longer chosen and starts what is new. Each listener then
 * moves between a turn on the shared pool and a timer wait, under its own mutex. At shutdown the
 * coordinator returns, the manager stops the listeners, and the metric consumers close last.
 */
#include "metrics/corecollector/coordinator.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>

namespace metrics::listenmanager {

// One listener's state, shared by the manager's map and its current turn. The next turn is
// submitted only after the last one has returned, so a listener never runs on two threads at once.
struct ListenManager::Running {
  workunit::WorkUnit unit;
  std::unique_ptr<Listener> listener;
  std::stop_source stop;
  std::mutex mu;
  std::condition_variable cv;
  bool turning = false;                        // under mu: a turn is queued or running
  std::unique_ptr<corecollector::Timer> wait;  // under mu: the wait before the next turn
};

ListenManager::ListenManager(Make make, size_t max_listeners, size_t threads,
                             corecollector::Clock& clock)
    : make_(std::move(make)),
      max_(max_listeners),
      clock_(clock),
      turns_({.threads = std::max<size_t>(1, threads), .name = "core-listen"}) {}

// An empty list stops every listener while the pool and the map still exist.
ListenManager::~ListenManager() { ListenOnDevices({}); }

void ListenManager::Submit(const std::shared_ptr<Running>& r) {
  // Under r->mu. The pool refuses only while it stops, after every listener has.
  r->turning = turns_.Submit([this, r](std::stop_token) { TakeTurn(r); });
  if (!r->turning) r->cv.notify_all();
}

void ListenManager::TakeTurn(const std::shared_ptr<Running>& r) {
  // Called without mu, because a turn can last as long as a long poll and Stop needs mu meanwhile.
  auto next = r->listener->Turn(r->stop.get_token());
  std::lock_guard l(r->mu);
  // Tested under mu: Stop requests the stop before it takes mu, so either the stop is seen here or
  // Stop finds the new timer in wait and cancels it.
  if (!next || r->stop.stop_requested()) {
    r->turning = false;
    r->cv.notify_all();
    return;
  }
  if (next->count() <= 0) return Submit(r);  // to the back: the others' turns come first
  r->turning = false;
  // The weak pointer avoids a cycle, since Running owns the timer. mu stays held until wait is
  // assigned, so a call that fires at once blocks until then.
  r->wait = clock_.After(*next, [this, w = std::weak_ptr<Running>(r)] {
    auto r = w.lock();
    if (!r) return;
    std::lock_guard l(r->mu);
    if (!r->stop.stop_requested()) Submit(r);
  });
}

void ListenManager::Stop(Running& r) {
  r.stop.request_stop();
  std::unique_ptr<corecollector::Timer> wait;
  {
    std::unique_lock l(r.mu);
    wait = std::move(r.wait);
  }
  wait.reset();  // outside mu: a timer call that is running takes it
  std::unique_lock l(r.mu);
  // No new turn can be queued by now, so this waits for one already queued or running; its token
  // has fired.
  r.cv.wait(l, [&] { return !r.turning; });
}

void ListenManager::ListenOnDevices(const std::vector<workunit::WorkUnit>& units) {
  std::set<std::string> wanted;
  for (const auto& u : units) wanted.insert(u.GetSerialNumber());

  // Every stop is asked for first, so that the listeners wind down together.
  std::vector<std::shared_ptr<Running>> stopping;
  // With A and B running, a maximum of 2 and units B and C, A is stopped, B is left alone and C
  // takes the free place, because every stop finishes before the first start.
  for (auto it = current_state_.begin(); it != current_state_.end();) {
    if (wanted.count(it->first)) {
      ++it;
      continue;
    }
    it->second->stop.request_stop();
    stopping.push_back(std::move(it->second));
    qellogger::Debugf("Despawning core collection for {}", it->first);
    it = current_state_.erase(it);
    count_.store(current_state_.size());
  }
  for (auto& r : stopping) {
    Stop(*r);
    r->listener->Stopped();
  }
  stopping.clear();

  size_t refused = 0;
  for (const auto& u : units) {
    const auto& serial = u.GetSerialNumber();
    if (current_state_.count(serial)) continue;
    // Running listeners keep their places whatever the order: with a maximum of 2, B running and
    // units C, D, B, C starts and D is refused.
    if (current_state_.size() >= max_) {
      refused++;
      continue;
    }
    auto log = qellogger::Current()->With({{"serial_number", serial}});
    auto r = std::make_shared<Running>();
    r->unit = u;
    r->listener = make_(u, log);
    current_state_.emplace(serial, r);
    count_.store(current_state_.size());
    log->Log(qellogger::Level::kDebug, "Spawning core collection");
    std::lock_guard l(r->mu);
    Submit(r);
  }
  if (refused > 0)
    qellogger::Warnf("{} chosen devices get no core-dump listener: at most {} listeners run",
                     refused, max_);
}

}  // namespace metrics::listenmanager

namespace metrics::corecoordinator {

errors::Result<Units> CoreCoordinator::Chosen(std::stop_token stop) {
  auto opted = s_.optin(stop);
  if (!opted) return errors::Wrap(opted.error(), "failed to get corelistener optin status");
  // Not opted in is a success with no units, which makes the pass stop every listener without
  // logging an error.
  if (!*opted) return Units{};
  auto units = s_.devices();
  if (!units) return errors::Wrap(units.error(), "could not get devices");
  auto chosen = s_.filter(stop, *units);
  if (!chosen) return errors::Wrap(chosen.error(), "could not filter device list");
  qellogger::Infof("number of devices after filtering: {}/{}", chosen->size(), units->size());
  return chosen;
}

void CoreCoordinator::Pass(std::stop_token stop) {
  qellogger::Info("Fetching device list for core collection");
  auto chosen = Chosen(stop);
  if (!chosen) {
    qellogger::Errorf("Fetching which devices to listen to failed: {}", chosen.error().Message());
    // A failed lookup counts as nothing chosen: running listeners are stopped and can return only
    // in a later pass.
    chosen = Units{};
  }
  manager_.ListenOnDevices(*chosen);
}

void CoreCoordinator::Start(std::stop_token stop) {
  auto emit = [&] {
    emitter_.Emit(servicemetrics::NewMetric("CoreDumpActiveListeners", "Count",
                                            static_cast<double>(manager_.ActiveListeners())));
  };
  Pass(stop);
  emit();
  // Both schedules count from the end of the first pass. The periods must be above 0, or the
  // catch-up loops below would not end.
  auto now = clock_.Now();
  auto next_pass = now + limits_.coordination_period;
  auto next_count = now + limits_.active_listeners_period;
  while (!stop.stop_requested()) {
    auto wake = std::min(next_pass, next_count);
    now = clock_.Now();
    // The cast drops fractions of a millisecond, so the wake can be slightly early; then neither
    // test below holds and the loop sleeps again.
    if (wake > now &&
        !clock_.Sleep(std::chrono::duration_cast<std::chrono::milliseconds>(wake - now), stop))
      break;
    now = clock_.Now();
    if (now >= next_count) {
      emit();
      while (next_count <= now) next_count += limits_.active_listeners_period;
    }
    // Missed passes are skipped, not made up: with a period of 20 minutes, one due at 0:20 but
    // reached at 1:05 is followed by one at 1:20.
    if (now >= next_pass) {
      Pass(stop);
      while (next_pass <= now) next_pass += limits_.coordination_period;
    }
  }
}

}  // namespace metrics::corecoordinator

namespace metrics::corecollector {

errors::Result<corecoordinator::Units> QelConfigDeviceFilterer::Filter(
    std::stop_token stop, const corecoordinator::Units& units) const {
  std::vector<apigw::FwVersionDevice> asked;
  asked.reserve(units.size());
  for (const auto& u : units) asked.push_back({u.GetSerialNumber(), u.GetFirmwareVersion()});
  auto answer = apigw_(stop, asked);
  if (!answer) return errors::Wrap(answer.error(), "failed to call qel config");
  corecoordinator::Units out;
  // The answer's order matters, since the manager fills its places from the front: units A, B, C
  // with the answer C, X, A give C, A.
  for (const auto& d : *answer) {
    for (const auto& u : units) {
      if (u.GetSerialNumber() == d.SerialNumber) {
        out.push_back(u);
        break;
      }
    }
  }
  return out;
}

// The calls capture the client by reference, so it must outlive the result and its copies.
// put_metrics also swaps the time-out and the data into the client's order.
GatewayCalls GatewayCalls::Of(apigw::Client& c) {
  return {
      .presign = [&c](std::stop_token s, const Metadata& m) { return c.CoredumpUploadUrl(s, m); },
      .filter =
          [&c](std::stop_token s, const std::vector<apigw::FwVersionDevice>& d) {
            return c.GetDevicesToListenCoredumpsOn(s, d);
          },
      .put_metrics = [&c](std::stop_token s, std::chrono::milliseconds t,
                          const monitor::MetricData& d) { return c.PutMetricsData(s, d, t); },
  };
}

std::pair<device::Doer, device::StreamDoer> Runtime::DeviceDoers(size_t max_answer) {
  auto opts = device::DeviceClientOptions(std::chrono::milliseconds(0));
  auto streaming = std::make_shared<http::client::Client>(opts);
  // Set only after the streaming client was given its options, so the bound applies to the second
  // client and not to streamed dumps.
  opts.max_response_body_bytes = max_answer;
  auto bounded = std::make_shared<http::client::Client>(opts);
  // Each function shares ownership of its client, so the clients live as long as the returned
  // functions or their copies.
  return {[bounded](const http::client::Request& r) { return bounded->Do(r); },
          [streaming](const http::client::Request& r, const http::client::Sink& s) {
            return streaming->Do(r, s);
          }};
}

namespace {

// The device proxy as the target adapter's performer.
class ProxyPerformer : public listener::RequestPerformer {
 public:
  explicit ProxyPerformer(device::DeviceProxyClient& c) : c_(c) {}
  errors::Result<http::client::Response> Perform(std::stop_token stop, const std::string& method,
                                                 const workunit::WorkUnit& unit,
                                                 const std::string& content_type,
                                                 const std::string& url,
                                                 std::optional<std::string> body,
                                                 std::chrono::milliseconds timeout) override {
    return c_.Perform(stop, method, unit, content_type, url, std::move(body), timeout);
  }
  errors::Result<http::client::Response> PerformStream(std::stop_token stop,
                                                       const workunit::WorkUnit& unit,
                                                       const std::string& url,
                                                       const http::client::Sink& sink) override {
    return c_.PerformStream(stop, "GET", unit, url, sink);
  }

 private:
  device::DeviceProxyClient& c_;
};

}  // namespace

CoreCollector::CoreCollector(Parameters p, GatewayCalls gw,
                             std::function<std::vector<scmodels::Device>()> devices,
                             device::DeviceCredentialsCache& creds, Runtime rt)
    : p_(std::move(p)),
      gw_(std::move(gw)),
      devices_(std::move(devices)),
      creds_(creds),
      rt_(std::move(rt)) {
  if (!rt_.clock) rt_.clock = NewRealClock();
}

size_t CoreCollector::ActiveListeners() const {
  auto* m = manager_.load();
  return m ? m->ActiveListeners() : 0;
}

void CoreCollector::CollectCores(std::stop_token stop) {
  namespace ql = qellogger;
  auto batching = servicemetrics::StartMetricsConsumer(
      std::make_shared<metricsconsumer::MetricsConsumer>(
          "qel/cc",
          std::vector<monitor::Dimension>{{"IntegrationPoint", workunit::kServicePlatform},
                                          {"DeploymentTrack", p_.DeploymentTrack}},
          gw_.put_metrics, rt_.metrics_flush, rt_.metrics_timeout),
      [](const errors::Error& e) { ql::Errorf("CC metric publish failure: {}", e.Message()); });
  auto logging = servicemetrics::StartMetricsConsumer(
      std::make_shared<collectionhelpers::LoggingMetricsConsumer>("CC"), nullptr);
  collectionhelpers::FanoutEmitter fanout({batching.get(), logging.get()});

  const metricscollector::Branding b = metricscollector::FetchBranding(p_.OrgBranding, stop);

  // What the listeners refer to is declared before the inner block, so it is destroyed only after
  // the manager there has stopped them.
  Clock& clock = *rt_.clock;
  CoreUploader uploader(gw_.presign, rt_.cloud, rt_.limits, clock);
  device::DeviceProxyClient proxy(rt_.device_doer, creds_, {&http::client::ErrCanceled},
                                  rt_.device_stream_doer);
  ProxyPerformer performer(proxy);
  const std::string env = fmt::format("serviceplatform-{}", p_.DeploymentTrack);

  {
    // A device's listener with the target it listens through.
    struct DeviceListener final : listenmanager::ListenManager::Listener {
      DeviceListener(ProxyPerformer& performer, const workunit::WorkUnit& u, const std::string& env,
                     corelistener::UploadFunc upload, servicemetrics::Emitter& emitter,
                     const Limits& limits, Clock& clock,
                     std::shared_ptr<const qellogger::Logger> log)
          : target(performer),
            listener(target, u, env, std::move(upload), emitter, limits, clock, std::move(log)) {}
      std::optional<std::chrono::milliseconds> Turn(std::stop_token st) override {
        return listener.Turn(st);
      }
      void Stopped() override { listener.Stopped(); }
      // target must stay before listener: members are built in declaration order, and listener is
      // constructed from target.
      listener::TargetAdapter target;
      corelistener::CoredumpListener listener;
    };
    listenmanager::ListenManager manager(
        [&](const workunit::WorkUnit& u, std::shared_ptr<const qellogger::Logger> log) {
          return std::make_unique<DeviceListener>(
              performer, u, env,
              [&uploader](std::stop_token s, DumpStream d, const Metadata& m,
                          const qellogger::Logger& lg) {
                return uploader.Upload(s, std::move(d), m, lg);
              },
              fanout, rt_.limits, clock, std::move(log));
        },
        rt_.limits.max_listeners, rt_.limits.listen_threads, clock);
    manager_.store(&manager);

    QelConfigDeviceFilterer filterer(gw_.filter);
    corecoordinator::Sources sources{
        .optin = p_.OptIn,
        .devices = [&]() -> errors::Result<corecoordinator::Units> {
          // The track stays empty here: the listeners' units are labelled by "Env".
          return scmodels::ScDeviceToWorkUnit(p_.SiteId, p_.OrgId, b.endpoint, b.client_ids,
                                              devices_(), deploymenttrack::Track(""));
        },
        .filter = [&](std::stop_token s,
                      const corecoordinator::Units& u) { return filterer.Filter(s, u); },
    };
    corecoordinator::CoreCoordinator coordinator(sources, manager, fanout, rt_.limits, clock);
    // Blocks until stop fires; the pointer is cleared afterwards, before the manager's destructor
    // runs at the end of the block.
    coordinator.Start(stop);
    manager_.store(nullptr);
  }  // every listener stopped and joined
  ql::Debug("Closing CoreCollector");
  // Closed after the block, because turns that end during the shutdown may still emit metrics.
  batching->Close();
  logging->Close();
}

}  // namespace metrics::corecollector
