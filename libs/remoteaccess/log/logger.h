// The remote-access library's asynchronous logger, a thin adapter over the process's log
// handlers (base/log/logger): entries go into a queue of 1000 (a full queue makes the callers
// wait) and the process's one log writer hands them, in order, to every Logger of the
// handler. Close drains the queue and closes the loggers.
//
// Thread-safe: any thread may Log; entries of concurrent callers never interleave.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/log/logger/logger.h"

namespace ralog {

enum class LogLevel { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

// "DEBUG", "INFO", "WARN", "ERROR".
const char* LevelName(LogLevel level);

namespace logger {

struct LogEntry {
  std::chrono::system_clock::time_point time;
  LogLevel level;
  std::string caller;
  std::string message;
};

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Log(const LogEntry& entry) = 0;
  virtual void Close() = 0;
};

// Standard output: "<time> <LEVEL> <caller>: <message>\n".
class ConsoleLogger final : public Logger {
 public:
  void Log(const LogEntry& entry) override;
  void Close() override {}
};

// The time as "2026-01-02 15:04:05.123 +0100 CET" (fraction without trailing zeros).
std::string FormatTime(std::chrono::system_clock::time_point t);

class Handler {
 public:
  static constexpr std::size_t kQueueSize = 1000;
  Handler(LogLevel level, std::vector<std::shared_ptr<Logger>> loggers,
          std::size_t queue_size = kQueueSize);
  ~Handler();  // Close
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  LogLevel Level() const { return level_; }
  // Queues the entry when its level is at least the handler's; waits while the queue is full.
  // Dropped after Close.
  void Log(LogEntry entry);
  void Close();

 private:
  const LogLevel level_;
  std::shared_ptr<::logger::Handler> handler_;
};

}  // namespace logger
}  // namespace ralog
