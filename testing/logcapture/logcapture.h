// Routes the process log into memory for one test. Entries(), Lines() and Messages() flush what
// is queued so far and leave the capture running; the console logger is restored at the end.
// Thread-safe: the code under test may log from any thread while the test reads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/logger/logger.h"

namespace testing_support {

class LogCapture {
 public:
  // Captures the entries at threshold and above (METRIC always passes).
  explicit LogCapture(logger::LogLevel threshold = logger::LogLevel::kDebug);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every entry so far, oldest first.
  std::vector<logger::LogEntry> Entries();
  // Every entry as "LEVEL message".
  std::vector<std::string> Lines();
  // The lines joined, each ending in a line feed.
  std::string All();
  // The messages alone, of every entry or of the entries at one level.
  std::vector<std::string> Messages();
  std::vector<std::string> Messages(logger::LogLevel level);
  // Whether an entry at this level has part in its message.
  bool Contains(logger::LogLevel level, std::string_view part);
  // Waits, without flushing, until count entries at this level have arrived; false on time-out.
  // For code that logs from a thread of its own while the test waits.
  bool WaitFor(logger::LogLevel level, size_t count, std::chrono::milliseconds timeout);

 private:
  class Sink;
  const logger::LogLevel threshold_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace testing_support
