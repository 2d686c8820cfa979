// Adds a device to the site once the site controller has proved it can log in to it: with the
// credentials the user gave, or, for a device in factory-default state, with the root password
// it first gives the device itself.
//
// Thread-safe: the worker keeps no state; each root-password sequence has its own HTTP client.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "pkg/errors/errors.h"
#include "types/device.h"
#include "types/payloads.h"
#include "types/task.h"

namespace devices {
class Handler;
}

namespace adddevicetositev2 {

struct RootPasswordSettings {
  std::chrono::milliseconds timeout = std::chrono::seconds(10);  // per attempt
  int attempts = 11;
  std::chrono::milliseconds pause = std::chrono::seconds(1);  // after each failed attempt
};

// Gives a factory-defaulted device its root password. Any HTTP answer counts as success (the
// login check that follows proves it); transport failures are retried. Error texts and log
// lines never hold the password.
errors::Status SetRootPassword(const types::Device& device, const std::string& password,
                               const RootPasswordSettings& settings = {});

class Worker final : public types::TaskWorker<types::AddDeviceV2TaskPayload> {
 public:
  explicit Worker(std::shared_ptr<devices::Handler> inventory, RootPasswordSettings settings = {})
      : inventory_(std::move(inventory)), settings_(settings) {}
  types::TaskOutcome Perform(
      const types::DispatchedTask<types::AddDeviceV2TaskPayload>& task) override;

 private:
  errors::Status add(const types::DispatchedTask<types::AddDeviceV2TaskPayload>& task);

  std::shared_ptr<devices::Handler> inventory_;
  RootPasswordSettings settings_;
};

}  // namespace adddevicetositev2
