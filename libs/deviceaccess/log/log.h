// Logging functions of the device-access library, on its own logger. Infof and Errorf also
// hand the format and values to an optional external receiver (none by default).
// Thread-safe.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <source_location>
#include <string>
#include <type_traits>

#include "deviceaccess/log/logger/logger.h"

namespace deviceaccess::log {

// Receives (level, message) of Infof and Errorf when set.
using ExternalReceiver = std::function<void(logger::Level, const std::string&)>;
void SetExternalReceiver(ExternalReceiver r);
void Forward(logger::Level level, const std::string& message);

template <class... Args>
struct FormatAt {
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view>
  consteval FormatAt(const S& s, std::source_location w = std::source_location::current())
      : f(s), where(w) {}
  fmt::format_string<Args...> f;
  std::source_location where;
};

template <class... Args>
void Infof(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  std::string m = fmt::format(f.f, std::forward<Args>(args)...);
  Forward(logger::Level::kInfo, m);
  logger::Default().LogWithVarCallerLine(logger::Level::kInfo, f.where, std::move(m));
}

template <class... Args>
void Errorf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  std::string m = fmt::format(f.f, std::forward<Args>(args)...);
  Forward(logger::Level::kError, m);
  logger::Default().LogWithVarCallerLine(logger::Level::kError, f.where, std::move(m));
}

}  // namespace deviceaccess::log
