// The place of the core-dump collector in the metrics service: what the service hands it and
// how it is run. The service starts it on a task of its own after the metrics collection and
// stops it with every other task; without one, no core dumps are collected.
//
// Thread-safety: CollectCores is called once, on its own thread; the handles it is given are
// shared with the other tasks and lock what they need (the credentials cache, the gateway).
#pragma once

#include <functional>
#include <stop_token>
#include <string>

#include "base/errors/errors.h"
#include "metrics/apigw/client.h"
#include "metrics/device/device.h"

namespace metrics::service {

// The core-dump collector's parameters, in the back end's order.
struct CoreDumpParameters {
  std::function<errors::Result<bool>(std::stop_token)> OptIn;  // the shared opt-in cache
  std::string OrgId;
  std::string SiteId;
  std::string DeploymentName;
  std::string DeploymentTrack;
  std::function<errors::Result<apigw::BrandingResponse>(std::stop_token)> OrgBranding;
};

// The handles beside the parameters; all outlive CollectCores.
struct CoreDumpHandles {
  apigw::Client& gateway;
  const device::DeviceCredsClient& devices;
  device::DeviceCredentialsCache& credentials;
  apigw::Doer doer;  // the cloud HTTP client, for the uploads
};

class CoreDumpCollector {
 public:
  virtual ~CoreDumpCollector() = default;
  // Collects until stop, then returns (promptly: every wait ends on stop).
  virtual void CollectCores(std::stop_token stop, CoreDumpParameters params,
                            CoreDumpHandles handles) = 0;
};

}  // namespace metrics::service
