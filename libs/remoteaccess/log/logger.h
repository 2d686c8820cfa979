// The remote-access library's asynchronous logger: entries go into a queue of 1000 (a full
// queue makes the callers wait) and one background thread hands them, in order, to every
// Logger of the handler. Close drains the queue, closes the loggers and joins the thread.
//
// Thread-safe: any thread may Log; entries of concurrent callers never interleave.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
  void Run();
  const LogLevel level_;
  const std::size_t capacity_;
  std::vector<std::shared_ptr<Logger>> loggers_;
  std::mutex mu_;
  std::condition_variable not_empty_, not_full_;
  std::deque<LogEntry> queue_;
  bool closed_ = false;
  std::thread thread_;
};

}  // namespace logger
}  // namespace ralog
