// The operations that the settings components (device accounts, the software deployer) use of
// the policy engine, as one interface: they hold it instead of the engine itself.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "eventsource/eventsource.h"
#include "policy/settings_handler.h"
#include "types/policy.h"

namespace policy {

class Handler;

class Engine {
 public:
  virtual ~Engine() = default;
  virtual errors::Result<std::vector<types::DevicePolicyConnection>> AddDeviceConnections(
      eventsource::Transaction& tx, const std::string& policy_id,
      const std::vector<std::string>& device_ids, bool ignore_is_supported) = 0;
  virtual void CheckPolicies(const std::vector<std::string>& policy_ids,
                             const std::vector<std::string>& device_ids) = 0;
  virtual void RegisterHandler(std::shared_ptr<SettingsHandler> handler,
                               const types::TarnSettings& tmpl) = 0;
  virtual errors::Status RemoveDeviceConnection(const std::string& policy_id,
                                                const std::vector<std::string>& device_ids) = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  virtual errors::Status Update(const types::Policy& p) = 0;
};

// The engine behind the interface; the engine must outlive the result.
std::shared_ptr<Engine> EngineOf(Handler& engine);

}  // namespace policy
