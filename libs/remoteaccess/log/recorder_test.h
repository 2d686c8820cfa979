// A custom logger for tests that keeps every line as "LEVEL message".
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "remoteaccess/log/log.h"

namespace ralog {

class RecordingLogger : public CustomLogger {
 public:
  void Debug(const std::string& m) override { Add("DEBUG " + m); }
  void Info(const std::string& m) override { Add("INFO " + m); }
  void Warn(const std::string& m) override { Add("WARN " + m); }
  void Error(const std::string& m) override { Add("ERROR " + m); }
  [[noreturn]] void Fatal(const std::string& m) override { throw std::runtime_error(m); }
  void Add(std::string s) {
    std::lock_guard l(mu);
    lines.push_back(std::move(s));
    cv.notify_all();
  }
  // Waits until `line` has been logged (a bound only a failing test reaches).
  bool WaitFor(const std::string& line,
               std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock l(mu);
    return cv.wait_for(l, limit,
                       [&] { return std::find(lines.begin(), lines.end(), line) != lines.end(); });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
};

}  // namespace ralog
