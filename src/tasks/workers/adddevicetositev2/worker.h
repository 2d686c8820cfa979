// Adds a device to the site once the site controller has proved it can log in to it: with the
// credentials the user gave, or, for a device in factory-default state, with the root password
// it first gives the device itself.
//
// Thread-safe: the worker keeps no state; each root-password sequence has its own HTTP client.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "base/errors/errors.h"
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
// lines never hold the password. The stop ends an attempt and a pause at once, with an error
// of identity types::ErrInterrupted.
errors::Status SetRootPassword(const types::Device& device, const std::string& password,
                               const RootPasswordSettings& settings = {},
                               std::stop_token stop = {});

// A task whose root-password sequence or login check the stop broke off is interrupted and
// runs again at the next start; a device that took the password meanwhile still answers the
// request, and the login check proves the password.
class Worker final : public types::TaskWorker<types::AddDeviceV2TaskPayload> {
 public:
  explicit Worker(std::shared_ptr<devices::Handler> inventory, RootPasswordSettings settings = {},
                  std::stop_token stop = {})
      : inventory_(std::move(inventory)), settings_(settings), stop_(std::move(stop)) {}
  types::TaskOutcome Perform(
      const types::DispatchedTask<types::AddDeviceV2TaskPayload>& task) override;

 private:
  errors::Status add(const types::DispatchedTask<types::AddDeviceV2TaskPayload>& task);

  std::shared_ptr<devices::Handler> inventory_;
  RootPasswordSettings settings_;
  std::stop_token stop_;  // the process's stop
};

}  // namespace adddevicetositev2
