// The device-access library's own logger: a Handler queues entries (1000 at most; a full
// queue makes the caller wait) and one background thread hands each to every logger. The
// console logger writes "<time> <LEVEL> <caller>: <message>\n" to standard output.
// Thread-safe. The default handler starts at first use, at INFO, with the console logger.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <thread>
#include <vector>

namespace deviceaccess::logger {

enum class Level : int { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };
// "DEBUG", "INFO", "WARN", "ERROR".
const char* LevelName(Level l);

struct Entry {
  std::string time;
  Level level;
  std::string caller;  // "enforcement/enforcement(42)"
  std::string message;
};

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Log(const Entry& e) = 0;
  virtual void Close() {}
};

class ConsoleLogger : public Logger {
 public:
  void Log(const Entry& e) override;
};

class Handler {
 public:
  Handler(Level level, std::vector<std::shared_ptr<Logger>> loggers);
  ~Handler();
  // Nothing below the level or after Close; otherwise queues the entry (waits when full).
  void LogWithVarCallerLine(Level level, const std::source_location& where, std::string message);
  // Flushes the queue, closes the loggers, and stops the thread.
  void Close();
  // The path below the library's root, without its extension, and the line: "%s(%d)".
  static std::string Caller(const std::source_location& where);

 private:
  const Level level_;
  std::vector<std::shared_ptr<Logger>> loggers_;
  std::mutex close_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Entry> queue_;
  bool closed_ = false;
  std::thread thread_;
};

Handler& Default();

}  // namespace deviceaccess::logger
