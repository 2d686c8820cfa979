/*
 * Turns texts from the environment or a lookup into checked numbers and durations. The Parse
 * functions add a lower bound to the plain parsing and return an error; the callers above them
 * choose between passing it on, warning and keeping the current value, or ending the process.
 * LookupEnv tells unset from empty, so an empty variable is parsed and not replaced by the
 * fallback, whereas ReadOrWarn takes an empty text as unset.
 */
#include "base/utils/settings.h"

#include <charconv>
#include <cstdlib>

#include "base/log/log.h"
#include "base/text/text.h"

namespace utils {

namespace {

// The whole text as a decimal number of type T; nothing before or after the digits.
template <typename T>
std::optional<T> Decimal(std::string_view text) {
  T n{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Parsing stops at the first character that does not fit: "12k" yields 12 without an error code,
  // and only the check that end reached the end of the text refuses it.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

template <typename T, typename Parse>
void ReadOrWarn(const SettingLookup& lookup, const char* name, T& field, Parse parse) {
  const std::string v = lookup(name);
  if (v.empty()) return;
  if (auto got = parse(v)) {
    field = *got;
  } else {
    logging::Warnf("Ignoring the setting {}={}: not a positive value", name, text::Quote(v));
  }
}

}  // namespace

std::optional<std::string> LookupEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  // Copied at once, because a later change to the environment may invalidate the pointer.
  return std::string(v);
}

std::string Getenv(const char* name) { return LookupEnv(name).value_or(std::string()); }

errors::Result<std::int64_t> ParseWholeNumber(std::string_view text, std::int64_t min) {
  auto n = Decimal<std::int64_t>(text);
  if (!n || *n < min) {
    return errors::Failf("want a whole number of at least {}, got {}", min, text::Quote(text));
  }
  return *n;
}

errors::Result<std::size_t> ParsePositiveSize(std::string_view text) {
  auto n = Decimal<std::size_t>(text);
  if (!n || *n == 0)
    return errors::Failf("want a positive whole number, got {}", text::Quote(text));
  return *n;
}

errors::Result<std::chrono::milliseconds> ParsePositiveDuration(std::string_view text) {
  auto d = text::ParseDuration(text);
  // The cast cuts off fractions, so "900us" becomes 0 ms and is refused below, together with texts
  // that did not parse.
  auto ms =
      d ? std::chrono::duration_cast<std::chrono::milliseconds>(*d) : std::chrono::milliseconds(0);
  if (ms.count() <= 0) {
    return errors::Failf("want a positive duration such as 10s, got {}", text::Quote(text));
  }
  return ms;
}

void ReadPositiveSetting(const SettingLookup& lookup, const char* name,
                         std::chrono::milliseconds& field) {
  ReadOrWarn(lookup, name, field, ParsePositiveDuration);
}

void ReadPositiveSetting(const SettingLookup& lookup, const char* name, std::size_t& field) {
  ReadOrWarn(lookup, name, field, ParsePositiveSize);
}

errors::Result<std::chrono::nanoseconds> EnvVarTime(const char* name,
                                                    std::chrono::nanoseconds fallback) {
  auto value = LookupEnv(name);
  if (!value) return fallback;
  return text::ParseDuration(*value);
}

std::chrono::nanoseconds MustEnvVarTime(const char* name, std::chrono::nanoseconds fallback) {
  auto d = EnvVarTime(name, fallback);
  if (!d) {
    logging::Panicf("Couldn't parse string '{}' as a duration: {}", Getenv(name), d.error());
  }
  return *d;
}

std::int64_t MustEnvVarInt(const char* name, std::int64_t fallback, std::int64_t min) {
  auto value = LookupEnv(name);
  // The fallback is returned as it is, without a check against min.
  if (!value) return fallback;
  auto n = ParseWholeNumber(*value, min);
  if (!n) {
    logging::Panicf("Couldn't parse string '{}' of {} as a whole number of at least {}", *value,
                    name, min);
  }
  return *n;
}

}  // namespace utils
