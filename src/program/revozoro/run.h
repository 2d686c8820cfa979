// The long-lived service: builds every component in its fixed order, then waits for the
// interrupt signal.
#pragma once

#include "program/program.h"

namespace revozoro {

struct ProgramRevozoro {
  program::Program program;
  // Returns only when the process is to end.
  void Run();
};

}  // namespace revozoro
