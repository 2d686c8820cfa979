// The long-lived service: builds every component in its fixed order from one Services value
// (services.h), hands each the handles it needs, then waits for the stop signal. Components
// never look each other up.
#pragma once

#include <stop_token>
#include <string>

#include "base/errors/errors.h"
#include "program/program.h"

namespace revozoro {

// Self-update runs only under the service manager, with the flag set, on the release tracks.
bool IsAutoUpdateEnabled(bool autoupdate, const std::string& track_name,
                         const std::string& experimental_name);

// Deletes the database files when the reset marker "resetSC" is present.
void HandleReset();

// Removes "bundles" in the working directory with everything inside: "failed to get cwd: %w",
// "bundles dir '%s' does not exist: %w" (also when it is absent), "could not remove bundles
// dir '%s': %w".
errors::Status removeBundlesDir();

// The service's name as the service manager shows it.
inline constexpr const char* kServiceDisplayName = "Tarn Site Controller Service";

struct ProgramRevozoro {
  program::Program program;
  // Returns only when the process is to end: after a stop on the token (the process's stop
  // signal) every component has ended and the log and the database are closed. When a
  // component does not end within TARN_SC_STOP_TIMEOUT it does not return: the log names what
  // had not ended and the process leaves with code 0.
  void Run(std::stop_token stop = {});
};

}  // namespace revozoro
