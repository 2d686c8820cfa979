// The policy engine's store operations as the inventory's site policy connections: the
// membership writes connect and disconnect devices inside their own write transaction, so a
// device and its policies change in one commit.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "devices/deps.h"
#include "policy/handler.h"

namespace devices {

class EnginePolicyConnections : public PolicyConnections {
 public:
  explicit EnginePolicyConnections(std::weak_ptr<policy::Handler> engine)
      : engine_(std::move(engine)) {}
  void CopySitePoliciesToDevice(const std::string& device_id,
                                eventsource::Transaction& tx) override {
    if (auto engine = engine_.lock()) engine->CopySitePoliciesToDevice(device_id, tx);
  }
  void RemovePoliciesFromDevices(const std::vector<std::string>& device_ids,
                                 eventsource::Transaction& tx) override {
    if (auto engine = engine_.lock()) engine->RemovePoliciesFromDevices(device_ids, tx);
  }

 private:
  // Not owned: the engine's setting handlers reach the inventory, so owning it would keep
  // both alive for ever. Gone only during the stop, when no membership changes come.
  std::weak_ptr<policy::Handler> engine_;
};

}  // namespace devices
