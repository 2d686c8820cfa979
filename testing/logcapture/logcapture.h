// Routes the process log into memory for one test: every entry as "LEVEL message".
// Lines() flushes what is queued so far; the console logger is restored at the end.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/log/logger/logger.h"

namespace testing_support {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines();
  // The lines joined, each ending in a line feed.
  std::string All();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace testing_support
