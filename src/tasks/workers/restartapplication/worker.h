// Restarts an installed application on one device from a cloud task. A restarter error that
// carries types::ErrInterrupted (the stop ended the request) interrupts the task instead of
// failing it.
//
// Thread-safe as far as the restarter is: the worker keeps no state of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/errors/errors.h"
#include "types/payloads.h"
#include "types/task.h"

namespace restartapplication {

class ApplicationRestarter {
 public:
  virtual ~ApplicationRestarter() = default;
  virtual errors::Status RestartApplication(const std::string& deviceID,
                                            std::int32_t applicationID) = 0;
};

class Worker final : public types::TaskWorker<types::RestartApplicationTaskPayload> {
 public:
  explicit Worker(std::shared_ptr<ApplicationRestarter> applicationRestarter)
      : applicationRestarter_(std::move(applicationRestarter)) {}
  types::TaskOutcome Perform(
      const types::DispatchedTask<types::RestartApplicationTaskPayload>& task) override;

 private:
  std::shared_ptr<ApplicationRestarter> applicationRestarter_;
};

}  // namespace restartapplication
