// A timer start for the cloud components' tests: each wait that a timer asks for is one call of
// a stepped sleep (testing/steppedsleep), run on a scheduler of the test's own, so that a test
// steps through a timer's waits as through a sleeping loop's and sees each wait's length. A
// stop ends a wait at once; a wake during a wait takes effect once the test passes it.
//
// Declare it before the component it is handed to: the component's timers must be stopped
// before this scheduler goes.
#pragma once

#include <chrono>
#include <memory>

#include "base/utils/scheduler.h"
#include "cloud/timer.h"
#include "testing/steppedsleep/steppedsleep.h"

namespace cloudtest {

class SteppedTimers {
 public:
  cloud::TimerStart Start() {
    return [this](std::chrono::nanoseconds first, utils::Scheduler::Run run) {
      auto wait = std::make_shared<std::chrono::nanoseconds>(first);  // the runs' own
      auto sleep = clock.Sleep();
      return scheduler_.Start(
          std::chrono::nanoseconds::zero(),
          [wait, sleep, run = std::move(run)](std::stop_token st) -> utils::Scheduler::Next {
            if (!sleep(st, *wait)) return std::nullopt;
            auto next = run(st);
            if (!next) return std::nullopt;
            *wait = *next;
            return std::chrono::nanoseconds::zero();
          });
    };
  }

  testing_support::SteppedSleep clock;

 private:
  utils::Scheduler scheduler_{{.threads = 4, .name = "stepped"}};  // last: stopped first
};

}  // namespace cloudtest
