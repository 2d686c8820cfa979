// The long-lived service: builds every component in its fixed order, hands each the handles it
// needs, then waits for the interrupt signal. Components never look each other up.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "program/program.h"

namespace revozoro {

// Self-update runs only under the service manager, with the flag set, on the release tracks.
bool IsAutoUpdateEnabled(bool autoupdate, const std::string& track_name,
                         const std::string& experimental_name);

// Deletes the database files when the reset marker "resetSC" is present.
void HandleReset();

struct ProgramRevozoro {
  program::Program program;
  // Returns only when the process is to end.
  void Run();

 private:
  void Stop();
  std::vector<std::jthread> background_;
};

}  // namespace revozoro
