// The process-wide levelled logger. A Handler stamps entries with time, level and caller and
// queues them (1000 entries); the process's one log writer thread ("log-writer", shared by
// every handler, the library loggers' included) hands each entry to every sink of its handler
// in order. Callers never write to files or the console themselves and block only when their
// handler's queue is full.
// Thread-safe: any thread may log; Close() flushes every queued entry and closes the sinks.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <source_location>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "base/timeutil/time.h"

namespace logger {

enum class LogLevel : int { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3, kMetric = 4 };

// "DEBUG", "INFO", "WARN", "ERROR", "METRIC".
const char* LevelName(LogLevel l);

struct LogEntry {
  timeutil::Time Time;  // always UTC
  LogLevel Level = LogLevel::kInfo;
  std::string Caller;
  std::string Message;
};
// {"time": RFC 3339 nano UTC, "logLevel": number, "caller", "message"}: the cloud upload form.
nlohmann::json ToJson(const LogEntry& e);

// A sink. Log is called from the handler's thread only; Close once, after the last Log.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Close() = 0;
  virtual void Log(const LogEntry& e) = 0;
};

class Writer;

class Handler {
 public:
  static constexpr size_t kQueueSize = 1000;

  // A handler with this threshold and these sinks; at most queue_size entries wait.
  static std::shared_ptr<Handler> New(LogLevel level, std::vector<std::shared_ptr<Logger>> sinks,
                                      size_t queue_size = kQueueSize);
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  bool Enabled(LogLevel l) const { return static_cast<int>(l) >= static_cast<int>(level_); }
  LogLevel Level() const { return level_; }
  // Queues one entry; dropped silently below the threshold or after Close.
  void LogWithVarCallerLine(LogLevel level, const std::source_location& where, std::string message);
  // Queues an entry stamped elsewhere (the adapters of library loggers); the same rules.
  void Log(LogEntry e);
  // Flushes every queued entry to every sink, closes the sinks; a second call does nothing.
  void Close();

  // "path/below/src/file(line)" with the extension cut.
  static std::string CallerText(const std::source_location& where);

 private:
  friend class Writer;
  std::shared_ptr<Writer> writer_;  // the process's; it lives as long as any handler does
  Handler(LogLevel level, std::vector<std::shared_ptr<Logger>> sinks, size_t queue_size);
  void Enqueue(LogEntry e);
  // On the writer: hands over up to max entries (and closes the sinks once input has closed
  // and the queue is empty); true when more remain.
  bool Drain(size_t max);

  const LogLevel level_;
  const size_t capacity_;
  std::vector<std::shared_ptr<Logger>> sinks_;
  std::mutex lock_;  // orders callers; held while waiting for room
  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::deque<LogEntry> queue_;
  bool input_closed_ = false;
  bool scheduled_ = false;     // under queue_mu_: on the writer's list or being drained
  bool sinks_closed_ = false;  // under queue_mu_
  bool is_closed_ = false;
};

// The default handler; at process start INFO with the console sink alone.
std::shared_ptr<Handler> Default();
// Closes the current default handler and makes h the default.
void SetDefault(std::shared_ptr<Handler> h);
// Closes the default handler.
void Close();

// The level named by the variable (debug, info, warn, error in any case), else fallback.
LogLevel GetLogLevelFromEnviron(const char* name, LogLevel fallback);

// Standard output: "<time> <LEVEL> <caller>: <message>".
class ConsoleLogger : public Logger {
 public:
  void Close() override {}
  void Log(const LogEntry& e) override;
};

// "YYYY-MM-DD hh:mm:ss,mmm  LEVEL  [-]  [-] caller,  - <-> -  message\n"
std::string FileLine(const LogEntry& e);

// Appends to dirPath/fileName and rotates by size into fileName.1 .. fileName.(filesToKeep-1).
class FileLogger : public Logger {
 public:
  // Opens the file; failure is fatal.
  static std::shared_ptr<FileLogger> NewFileLogger(std::string dirPath, std::string fileName,
                                                   int64_t maxFileSize, int filesToKeep);
  ~FileLogger() override;
  void Close() override;
  void Log(const LogEntry& e) override;

 private:
  FileLogger(std::string dir, std::string name, int64_t max, int keep);
  errors::Status OpenFile();
  void Rotate();
  std::string Path() const;

  std::mutex file_lock_;
  int fd_ = -1;
  std::string dir_path_, file_name_;
  int64_t max_file_size_;
  int64_t current_file_size_ = 0;
  int files_to_keep_;
};

// The newest 1000 entries, drained by the cloud log publisher; also holds the previous run's
// panic text.
class MemLogger : public Logger {
 public:
  static constexpr size_t kMaxEntries = 1000;
  void Close() override {}
  void Log(const LogEntry& e) override;
  // Removes and returns up to max of the oldest entries, oldest first.
  std::vector<LogEntry> Logs(size_t max);
  size_t Size();

  bool PanicExists();
  std::string Panic();
  void SetPanic(std::string text);
  void ResetPanic();

 private:
  std::mutex lock_;
  std::list<LogEntry> buffer_;
  std::string panic_;
};

// Writes "panic: <text>" to standard error and ends the process (exit code 2).
[[noreturn]] void Fatal(const std::string& text);

}  // namespace logger
