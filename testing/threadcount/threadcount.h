// The threads of this process now, as the kernel counts them: for tests that show work holds
// no thread of its own.
#pragma once

#include <fstream>
#include <string>

namespace testing_support {

inline int ProcessThreads() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

}  // namespace testing_support
