/*
 * Runs the collection rounds on the caller's thread until stop. A round reads the opt-in, fetches
 * the branding, turns the device list into work units and hands them to a fulfiller, which
 * schedules Processor::Process for each unit and blocks until the jobs end or stop fires. The
 * loop's own metrics go through one fan-out to a batching and a logging consumer. The ticker then
 * holds the loop until the next round.
 */
#include "metrics/metricscollector/collector.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <condition_variable>
#include <mutex>

#include "metrics/qellogger/qellogger.h"
#include "metrics/servicemetrics/counter.h"

namespace metrics::metricscollector {

namespace ql = qellogger;
using servicemetrics::NewMetric;

// The deadline sits behind a shared pointer so that copies of the returned function move one and
// the same tick. d must be above zero, or the loop that advances the deadline would never get past
// now.
std::function<bool(std::stop_token)> RealTicker(std::chrono::milliseconds d) {
  auto next =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now() + d);
  return [next, d](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock l(mu);
    // The predicate is constantly false, so only the deadline or a stop ends the wait, not a
    // spurious wake-up; the mutex is there because the wait needs one.
    cv.wait_until(l, stop, *next, [] { return false; });
    if (stop.stop_requested()) return false;
    // Ticks missed during a long round fold into one: with d of 60 minutes and a call at minute
    // 130, the deadline goes from 60 to 120 to 180, and the function returns true once.
    auto now = std::chrono::steady_clock::now();
    while (*next <= now) *next += d;
    return true;
  };
}

Branding FetchBranding(const std::function<errors::Result<Branding>(std::stop_token)>& get,
                       std::stop_token stop) {
  Branding b;
  if (auto got = get(stop); !got) {
    ql::Warnf("Branding endpoint call failed, continuing without branding: {}",
              got.error().Message());
  } else {
    b = *got;
  }
  ql::Infof("ClientIDs for this organization are: [{}]", fmt::join(b.client_ids, " "));
  ql::Infof("Branding for this organization is: {}", b.endpoint);
  return b;
}

// The relayer and the credentials cache are kept by reference and must outlive the collector.
MetricsCollector::MetricsCollector(Parameters params, MessageRelayer& relayer,
                                   metricsconsumer::MetricsPutter putter,
                                   std::function<std::vector<scmodels::Device>()> devices,
                                   device::DeviceCredentialsCache& creds, Runtime rt)
    : p_(std::move(params)),
      relayer_(relayer),
      putter_(std::move(putter)),
      devices_(std::move(devices)),
      creds_(creds),
      rt_(std::move(rt)) {}

void MetricsCollector::CollectMetrics(std::stop_token stop) {
  device::DeviceProxyClient proxy(rt_.device_doer, creds_);
  duloaccessor::DevicePerformer performer(proxy);

  auto batching = servicemetrics::StartMetricsConsumer(
      std::make_shared<metricsconsumer::MetricsConsumer>(
          "qel/mc",
          std::vector<monitor::Dimension>{{"IntegrationPoint", workunit::kServicePlatform},
                                          {"DeploymentTrack", p_.DeploymentTrack}},
          putter_, rt_.metrics_flush, rt_.metrics_timeout, stop),
      [](const errors::Error& e) { ql::Errorf("MC metric publish failure: {}", e.Message()); });
  auto logging = servicemetrics::StartMetricsConsumer(
      std::make_shared<collectionhelpers::LoggingMetricsConsumer>("MC"), nullptr);
  collectionhelpers::FanoutEmitter fanout({batching.get(), logging.get()});
  servicemetrics::ServiceMetricsCounter counter("ActuallyCollected", fanout);

  duloaccessor::UnitCollector collector(performer, &counter, "orvilex", p_.SCAppName, p_.SCVersion,
                                        rt_.max_document);
  Processor processor(relayer_, fmt::format("serviceplatform-{}", p_.DeploymentTrack),
                      p_.ToolNameVersion, collector, rt_.max_document);

  // RoundDuration is only logged here; the pace of the loop comes from next_tick. One hour prints
  // as 60.00.
  ql::Infof("Worker round minimum time: {:.2f} minutes",
            std::chrono::duration<double, std::ratio<60>>(p_.RoundDuration).count());

  while (!stop.stop_requested()) {
    // A failed read leaves this false, so an unknown opt-in skips the round just as a refusal does
    // and emits the same metric.
    bool opted = false;
    if (auto o = p_.OptIn(stop); !o) {
      ql::Errorf("Failed to obtain opt-in status: {}", o.error().Message());
    } else {
      opted = *o;
    }
    if (!opted) {
      fanout.Emit(NewMetric("OptinHasNot", "Count", 1));
      ql::Info("Optin NOT set, skipping MC round");
    } else {
      fanout.Emit(NewMetric("OptinHas", "Count", 1));
      ql::Info("Optin set, running the MC round");
      const Branding b = FetchBranding(p_.OrgBranding, stop);
      counter.Reset();
      // Set before any job is scheduled, because Document puts this one time at the head of each
      // document of the round.
      processor.SetTimestamp(servicemetrics::FormatUTCSeconds(rt_.now()));

      // The pass's device list: read once, translated once.
      std::vector<workunit::WorkUnit> units =
          scmodels::ScDeviceToWorkUnit(p_.SiteId, p_.OrgId, b.endpoint, b.client_ids, devices_(),
                                       deploymenttrack::Track(p_.DeploymentTrack));
      fanout.Emit(NewMetric("TotalTried", "Count", static_cast<double>(units.size())));
      orderfullfiller::ForEach for_each = [&](const auto& f) -> errors::Status {
        for (const auto& u : units) f(u);
        return errors::Ok();
      };
      auto timeout = rt_.job_timeout;
      orderfullfiller::Job job = [&processor, timeout](std::stop_token s,
                                                       const workunit::WorkUnit& u) {
        return processor.Process(s, u, timeout);
      };
      auto on_error = [](const errors::Error& e) { ql::Errorf("OneRoundIssue: {}", e.Message()); };
      // Failures of single jobs go to on_error; st only carries a failure of the walk over the
      // units.
      errors::Status st;
      if (units.empty()) {
        ql::Warn("zero devices found, skipping current round");
      } else if (p_.DeploymentTrack == "stage" || p_.DeploymentTrack == "nightly" ||
                 p_.DeploymentTrack == "alpha") {
        st = orderfullfiller::FixedTimeOrderFullFiller(job, on_error, for_each, rt_.schedule,
                                                       rt_.local_clock, stop)
                 .FullFill(units.size());
      } else {
        // The spread needs the unit count and CollectionDuration, whereas the fixed-second variant
        // above goes by serial and clock alone.
        st = orderfullfiller::OrderFullFiller(job, p_.CollectionDuration, on_error, for_each,
                                              rt_.schedule, stop)
                 .FullFill(units.size());
      }
      if (!st) ql::Errorf("Failed to perform one round: {}", st.error().Message());
      (void)counter.Send();
    }
    if (!rt_.next_tick(stop)) break;
  }
  // The counter was built on the fan-out, so its last send comes before the two consumers behind
  // it are closed.
  if (auto st = counter.Send(); !st)
    ql::Errorf("Failed to send MC metrics data for processing: {}", st.error().Message());
  batching->Close();
  logging->Close();
  if (auto st = relayer_.Close(); !st)
    ql::Errorf("Failed to close the message relayer: {}", st.error().Message());
}

}  // namespace metrics::metricscollector
