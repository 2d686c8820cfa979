// The levelled logging functions every package calls. They go to the default handler of
// pkg/log/logger; the caller's file and line are captured automatically. Formats are fmt's
// ("value {}"); an entry below the threshold costs only the level check.
//
//   logging::Infof("Service {} is starting ...", name);
//   logging::Warn("no route", 42);            // arguments joined like fmt.Sprint
//   logging::Metric({{"cpu", "0.5"}});        // one sorted JSON object at METRIC level
//   logging::Panicf("could not open {}", p);  // logs, closes the logger, ends the process
#pragma once

#include <fmt/format.h>

#include <map>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/log/logger/logger.h"

namespace logging {

using Level = logger::LogLevel;

// A format string that also records where it was written.
template <class... Args>
struct FormatAt {
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view>
  consteval FormatAt(const S& s, std::source_location w = std::source_location::current())
      : f(s), where(w) {}
  FormatAt(fmt::basic_runtime<char> r, std::source_location w = std::source_location::current())
      : f(r), where(w) {}
  fmt::format_string<Args...> f;
  std::source_location where;
};
template <class... Args>
using Fmt = FormatAt<std::type_identity_t<Args>...>;

namespace detail {
template <class T>
constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view>;

// fmt.Sprint: a blank between two operands only when neither is a text.
template <class... Args>
std::string Join(const Args&... args) {
  std::string out;
  bool prev_text = true;
  bool first = true;
  auto one = [&](const auto& a) {
    using T = std::decay_t<decltype(a)>;
    constexpr bool text = kIsText<T>;
    if (!first && !text && !prev_text) out.push_back(' ');
    fmt::format_to(std::back_inserter(out), "{}", a);
    prev_text = text;
    first = false;
  };
  (one(args), ...);
  return out;
}

inline void Emit(Level l, const std::source_location& w, std::string msg) {
  if (auto h = logger::Default()) h->LogWithVarCallerLine(l, w, std::move(msg));
}
inline bool On(Level l) {
  auto h = logger::Default();
  return h && h->Enabled(l);
}
[[noreturn]] void PanicWith(const std::source_location& w, std::string msg);
}  // namespace detail

template <class... Args>
void Log(Level l, Fmt<Args...> f, Args&&... args) {
  if (detail::On(l)) detail::Emit(l, f.where, fmt::format(f.f, std::forward<Args>(args)...));
}
template <class... Args>
void Debugf(Fmt<Args...> f, Args&&... args) {
  Log<Args...>(Level::kDebug, f, std::forward<Args>(args)...);
}
template <class... Args>
void Infof(Fmt<Args...> f, Args&&... args) {
  Log<Args...>(Level::kInfo, f, std::forward<Args>(args)...);
}
template <class... Args>
void Warnf(Fmt<Args...> f, Args&&... args) {
  Log<Args...>(Level::kWarn, f, std::forward<Args>(args)...);
}
template <class... Args>
void Errorf(Fmt<Args...> f, Args&&... args) {
  Log<Args...>(Level::kError, f, std::forward<Args>(args)...);
}
template <class... Args>
[[noreturn]] void Panicf(Fmt<Args...> f, Args&&... args) {
  detail::PanicWith(f.where, fmt::format(f.f, std::forward<Args>(args)...));
}

// Unformatted forms: logging::Info("a", 1, 2) -> "a1 2". Written as types so that the caller's
// location can follow a parameter pack.
#define SC_LOG_JOINED(Name, Lvl)                                                          \
  template <class... Args>                                                                \
  struct Name {                                                                           \
    Name(const Args&... args, std::source_location w = std::source_location::current()) { \
      if (detail::On(Lvl)) detail::Emit(Lvl, w, detail::Join(args...));                   \
    }                                                                                     \
  };                                                                                      \
  template <class... Args>                                                                \
  Name(const Args&...) -> Name<Args...>;
SC_LOG_JOINED(Debug, Level::kDebug)
SC_LOG_JOINED(Info, Level::kInfo)
SC_LOG_JOINED(Warn, Level::kWarn)
SC_LOG_JOINED(Error, Level::kError)
#undef SC_LOG_JOINED

template <class... Args>
struct Panic {
  [[noreturn]] Panic(const Args&... args,
                     std::source_location w = std::source_location::current()) {
    detail::PanicWith(w, detail::Join(args...));
  }
};
template <class... Args>
Panic(const Args&...) -> Panic<Args...>;

// Logs the table as one compact JSON object with sorted keys and text values.
void Metric(const std::map<std::string, std::string>& table,
            std::source_location w = std::source_location::current());

}  // namespace logging
