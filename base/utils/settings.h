// The settings: environment variables (TARN_SC_...) that change a default. One parser per kind
// of value, and the ways a caller may treat a value that does not parse:
//
//   ReadPositiveSetting(lookup, "TARN_SC_X_TIMEOUT", limits.timeout);  // warns, keeps the default
//   auto d = utils::MustEnvVarTime("TARN_SC_X_INTERVAL", 60s);         // ends the process
//   auto n = utils::ParsePositiveSize(text);                           // the caller decides
//
// Whole numbers are plain decimal digits (a leading '-' for signed values): no sign '+', no
// blanks, no unit. Durations are texts such as "300ms", "10s", "1m30s".
//
// Thread-safety: every function is safe from any thread (none changes the environment).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace utils {

// The variable's value; nullopt when it is unset.
std::optional<std::string> LookupEnv(const char* name);
// The variable's value; "" when it is unset.
std::string Getenv(const char* name);

// A source of settings: the text of a name, "" when it is not set (Getenv for the process's
// environment; a map in tests).
using SettingLookup = std::function<std::string(const char*)>;

// A whole number of at least min.
errors::Result<std::int64_t> ParseWholeNumber(std::string_view text, std::int64_t min);
// A size or count above zero; fails with "want a positive whole number, got <text>".
errors::Result<std::size_t> ParsePositiveSize(std::string_view text);
// A duration above zero, to the millisecond; fails with "want a positive duration such as
// 10s, got <text>".
errors::Result<std::chrono::milliseconds> ParsePositiveDuration(std::string_view text);

// The setting that lookup returns into field: a positive duration or size. A value that does
// not parse, or is not positive, keeps field (with a warning); an unset one keeps it silently.
void ReadPositiveSetting(const SettingLookup& lookup, const char* name,
                         std::chrono::milliseconds& field);
void ReadPositiveSetting(const SettingLookup& lookup, const char* name, std::size_t& field);

// The variable's value parsed as a duration text ("300ms", "-1.5h", "2h45m"); the fallback when
// the variable is unset. A variable set to the empty text is parsed, and fails.
errors::Result<std::chrono::nanoseconds> EnvVarTime(const char* name,
                                                    std::chrono::nanoseconds fallback);
// As EnvVarTime; a value that does not parse ends the process.
std::chrono::nanoseconds MustEnvVarTime(const char* name, std::chrono::nanoseconds fallback);
// The variable's value as a decimal whole number of at least min; the fallback when unset. A
// value that does not parse or is below min ends the process.
std::int64_t MustEnvVarInt(const char* name, std::int64_t fallback, std::int64_t min = 0);

}  // namespace utils
