// How the cloud components wait: each loop is a timer of the process's scheduler, so that it
// holds no thread between its runs. Tests hand a component a timer start of their own (a
// stepped clock, or a scheduler of their own) in the component's options.
#pragma once

#include <chrono>
#include <functional>

#include "base/utils/scheduler.h"

namespace cloud {

// Starts a timer: the first run after `first`, then as each run says (utils::Scheduler::Start).
using TimerStart =
    std::function<utils::Periodic(std::chrono::nanoseconds first, utils::Scheduler::Run run)>;

// t, or the process's scheduler when t is empty.
inline TimerStart OrProcessTimers(TimerStart t) {
  if (t) return t;
  return [](std::chrono::nanoseconds first, utils::Scheduler::Run run) {
    return utils::Scheduler::Process().Start(first, std::move(run));
  };
}

// The wait of a timer that only a wake ends (a change it follows); it runs again after this
// long in any case and finds nothing to do.
inline constexpr std::chrono::nanoseconds kUntilWoken = std::chrono::hours(24);

}  // namespace cloud
