// What the deployer's four components share: the collaborators the start-up hands over, the
// settings (settings.h), and one Context value that the deployer builds once and every component
// holds by reference (store, settings, clients, the stop token, the bounded pool and the loops).
//
// Thread-safety: a Context is built before any component runs and not changed after; its
// functions may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "database/sql/db.h"
#include "devicemodel/cloud.h"
#include "devices/handler.h"
#include "devicesoftwaredeployer/context/settings.h"
#include "devicesoftwaredeployer/deviceinfoprovider/deviceinfoprovider.h"
#include "devicesoftwaredeployer/devicesoftwarestorage/devicesoftwarestorage.h"
#include "eventsource/eventsource.h"
#include "pkg/batching/batch.h"
#include "pkg/httpnet/observer.h"
#include "pkg/zemra/cgi/cgi.h"
#include "pkg/zemra/dulo/dulo.h"
#include "pkg/zemra/factorydefault/factorydefault.h"
#include "pkg/zemra/firmwaredeploy/firmwaredeploy.h"
#include "policy/engine.h"
#include "provisioning/track/track.h"
#include "types/policy.h"
#include "types/site.h"

namespace devicesoftwaredeployer {

// The two application policies have fixed IDs.
inline constexpr const char* kUserManagedApplicationPolicyID =
    "6a9a1665-b8e0-491d-b945-839cf6f13926";
inline constexpr const char* kSystemManagedApplicationPolicyID =
    "ac33d472-afa9-4597-a11e-7d575235b6e8";

// What the deployer uses of the policy engine.
using PolicyHandler = policy::Engine;

// The collaborators, as the start-up hands them over.
struct Dependencies {
  std::shared_ptr<sql::DB> db;
  std::string dsdCloudBaseURL;  // ".../deviceSoftwareDeploy"
  eventsource::Handler* eventSource = nullptr;
  std::shared_ptr<PolicyHandler> policyHandler;
  std::shared_ptr<devices::Handler> devicesHandler;
  std::shared_ptr<const factorydefault::Handler> factoryDefaultHandler;
  std::shared_ptr<const cgi::Handler> deviceHTTP;  // with the authentication observer below
  std::shared_ptr<httpnet::IAuthenticationObserver> authenticationObserver;
  bool useFileCache = true;
  std::shared_ptr<const dulo::Handler> applicationDeployer;
  std::string cacheSuffix;
  bool yuxPoliciesEnabled = false;  // the pre-release firmware policies are offered
  // Firmware deployment: the software file store and the device firmware client; nullptr:
  // New builds them (the store from Settings::firmwareDeployment, the client on deviceHTTP).
  std::shared_ptr<devicesoftwarestorage::Handler> deployStorage;
  std::shared_ptr<const firmwaredeploy::Handler> firmwareDeployer;
};

// Work for the deployer's threads; false once the deployer stops.
using Spawner = std::function<bool(std::function<void(std::stop_token)>)>;

struct Context {
  Dependencies deps;
  Settings settings;
  eventsource::Handler& es;
  // The cloud's software info; set by the deployer before any component runs.
  deviceinfoprovider::Handler* deviceInfo = nullptr;
  std::stop_token stop;  // the deployer's stop: observers, model waits, device requests
  Spawner spawn;         // short work on the bounded pool
  // Runs job every interval, each wait starting when a run ends, until the deployer stops: a
  // timer of the process's scheduler, not a thread of its own. False once the deployer stops.
  std::function<bool(std::chrono::nanoseconds, std::function<void()>)> every;

  // Pauses through Settings::pause (or the real clock); false when the deployer stops.
  bool sleep(std::chrono::nanoseconds d) const;
};

}  // namespace devicesoftwaredeployer
