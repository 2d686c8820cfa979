// The metrics service's structured logger: one JSON object per line, handed to every writer.
//
//   {"level":"info","version":"1.2.3","serial_number":"ACCC1","time":1700000000,"message":"..."}
//
// Members in that order: "version" only when the logger carries one, then the logger's own
// fields, "time" in whole seconds, "message" left out when empty. The back end and the host
// writer read this form. A failing writer never stops the others and a log call never fails;
// failures are only counted.
//
// Thread-safe: a Logger is immutable; the process-wide logger is swapped atomically (once,
// during start-up) and any thread may log at any time.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/errors.h"

namespace metrics::qellogger {

enum class Level { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };
// "debug", "info", "warn", "error".
std::string_view LevelName(Level l);

// Receives whole lines (ending in "\n"); the bytes are only valid during the call.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual errors::Status Write(std::string_view line) = 0;
  virtual errors::Status WriteLevel(Level, std::string_view line) { return Write(line); }
};

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct Field {
  std::string key, value;
};

class Logger {
 public:
  // No writers: lines are discarded.
  Logger(std::vector<std::shared_ptr<Writer>> writers, Level level = Level::kDebug,
         std::string version = "", Clock clock = nullptr);

  // A logger whose lines also carry these fields (after "version", before "time").
  std::shared_ptr<Logger> With(std::vector<Field> fields) const;

  void Log(Level l, std::string_view message) const;
  // The line as the writers get it.
  std::string Line(Level l, std::string_view message) const;
  uint64_t WriteFailures() const;

 private:
  std::vector<std::shared_ptr<Writer>> writers_;
  Level level_;
  std::string version_;
  std::vector<Field> fields_;
  Clock clock_;
  std::shared_ptr<std::atomic<uint64_t>> failures_;
};

// The process-wide logger (a discarding one until set).
std::shared_ptr<const Logger> Current();
void SetLogger(std::shared_ptr<const Logger> l);

inline void Debug(std::string_view m) { Current()->Log(Level::kDebug, m); }
inline void Info(std::string_view m) { Current()->Log(Level::kInfo, m); }
inline void Warn(std::string_view m) { Current()->Log(Level::kWarn, m); }
inline void Error(std::string_view m) { Current()->Log(Level::kError, m); }
template <class... A>
void Debugf(fmt::format_string<A...> f, A&&... a) {
  Debug(fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void Infof(fmt::format_string<A...> f, A&&... a) {
  Info(fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void Warnf(fmt::format_string<A...> f, A&&... a) {
  Warn(fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void Errorf(fmt::format_string<A...> f, A&&... a) {
  Error(fmt::format(f, std::forward<A>(a)...));
}

}  // namespace metrics::qellogger
