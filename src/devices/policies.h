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
  explicit EnginePolicyConnections(std::shared_ptr<policy::Handler> engine)
      : engine_(std::move(engine)) {}
  void CopySitePoliciesToDevice(const std::string& device_id,
                                eventsource::Transaction& tx) override {
    engine_->CopySitePoliciesToDevice(device_id, tx);
  }
  void RemovePoliciesFromDevices(const std::vector<std::string>& device_ids,
                                 eventsource::Transaction& tx) override {
    engine_->RemovePoliciesFromDevices(device_ids, tx);
  }

 private:
  std::shared_ptr<policy::Handler> engine_;
};

}  // namespace devices
