/*
 * Adapts the collector to the core-dump slot of the metrics service. A CollectCores call builds
 * its own Runtime and CoreCollector from the stored limits, the caller's parameters and the
 * caller's handles, then runs the collector with the caller's stop token before returning. Nothing
 * but the limits is kept between calls.
 */
#include "metrics/corecollector/servicecoredumps.h"

#include "metrics/corecollector/coordinator.h"

namespace metrics::corecollector {

namespace {

class ServiceCoreDumps : public service::CoreDumpCollector {
 public:
  explicit ServiceCoreDumps(Limits l) : limits_(std::move(l)) {}

  void CollectCores(std::stop_token stop, service::CoreDumpParameters p,
                    service::CoreDumpHandles h) override {
    auto [doer, stream] = Runtime::DeviceDoers(limits_.max_answer_bytes);
    Runtime rt{.device_doer = doer,
               .device_stream_doer = stream,
               .cloud = h.doer,
               .limits = limits_,
               .metrics_flush = limits_.stats_flush};
    CoreCollector cc(
        {.OptIn = p.OptIn,
         .OrgId = p.OrgId,
         .SiteId = p.SiteId,
         .DeploymentName = p.DeploymentName,
         .DeploymentTrack = p.DeploymentTrack,
         .OrgBranding =
             [f = p.OrgBranding](std::stop_token s) -> errors::Result<metricscollector::Branding> {
           // Copies the two fields into the collector's own Branding type; a failed lookup passes
           // its error on.
           auto b = f(s);
           if (!b) return errors::Fail(b.error());
           return metricscollector::Branding{b->Branding, b->ClientIds};
         }},
        GatewayCalls::Of(h.gateway), [&d = h.devices] { return d.GetDevices(); }, h.credentials,
        rt);
    // The device lambda captures h.devices by reference, so the collector must stay local to this
    // call.
    cc.CollectCores(stop);
  }

 private:
  Limits limits_;
};

}  // namespace

std::shared_ptr<service::CoreDumpCollector> NewServiceCoreDumps(Limits limits) {
  return std::make_shared<ServiceCoreDumps>(std::move(limits));
}

}  // namespace metrics::corecollector
