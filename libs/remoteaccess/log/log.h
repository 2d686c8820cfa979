// Logging of the remote-access library. Every call goes to the library's own console handler
// (level INFO and above) and, when the host has installed one, to its CustomLogger whatever
// the level. The caller is the library file and line that logged ("pkg/target/target(87)").
//
//   ralog::Warnf("got error: {} from client: {}", reason, client_id);
//
// Thread-safe. SetCustomLogger is meant to be called once at start-up.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "remoteaccess/log/logger.h"

namespace ralog {

// What the host maps onto its own log. Fatal logs and then ends the calling task.
class CustomLogger {
 public:
  virtual ~CustomLogger() = default;
  virtual void Debug(const std::string& message) = 0;
  virtual void Info(const std::string& message) = 0;
  virtual void Warn(const std::string& message) = 0;
  virtual void Error(const std::string& message) = 0;
  [[noreturn]] virtual void Fatal(const std::string& message) = 0;
};

void SetCustomLogger(std::shared_ptr<CustomLogger> logger);
std::shared_ptr<CustomLogger> GetCustomLogger();

// The library's console handler (INFO, one ConsoleLogger), made on first use.
logger::Handler& LibraryHandler();

// The library-relative caller text of a source location: "pkg/<path without extension>(line)".
std::string CallerText(const std::source_location& where);

// Lines are cut at kMaxLineBytes: a peer's text must not fill (and rotate away) the log.
inline constexpr std::size_t kMaxLineBytes = 16 * 1024;
void Write(LogLevel level, std::string message, const std::source_location& where);

// At most max bytes of text a peer sent, for a log line; a longer text is cut at a character
// boundary and says how long it was.
inline constexpr std::size_t kMaxPeerTextBytes = 1024;
std::string PeerText(std::string_view text, std::size_t max = kMaxPeerTextBytes);

// fmt format with the caller's location attached.
template <class... Args>
struct FormatAt {
  template <class S>
  consteval FormatAt(const S& s,
                     std::source_location w = std::source_location::current())  // NOLINT
      : f(s), where(w) {}
  fmt::format_string<Args...> f;
  std::source_location where;
};

template <class... Args>
void Debugf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  Write(LogLevel::kDebug, fmt::format(f.f, std::forward<Args>(args)...), f.where);
}
template <class... Args>
void Infof(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  Write(LogLevel::kInfo, fmt::format(f.f, std::forward<Args>(args)...), f.where);
}
template <class... Args>
void Warnf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  Write(LogLevel::kWarn, fmt::format(f.f, std::forward<Args>(args)...), f.where);
}
template <class... Args>
void Errorf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  Write(LogLevel::kError, fmt::format(f.f, std::forward<Args>(args)...), f.where);
}

}  // namespace ralog
