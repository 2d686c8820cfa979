#include <chrono>

#include "base/utils/memory.h"
#include "base/utils/scheduler.h"
#include "program/revozoro/revozoro.h"

int main(int argc, char** argv) {
  utils::BoundArenas();  // before any thread allocates
  // Whatever had the last burst (a query of many devices, a pass, a batch of additions), a
  // quiet process gives its freed pages back within half a minute.
  utils::Periodic trim =
      utils::Scheduler::Process().Every(std::chrono::seconds(30), std::chrono::seconds(30),
                                        [](std::stop_token) { utils::ReturnFreedMemory(); });
  return revozoro::StartRevozoro(argc, argv);
}
