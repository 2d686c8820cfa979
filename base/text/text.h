// Text forms shared by every log line and error message: quoting as "%q" does, and durations
// printed and parsed in hour/minute/second units ("1m30s", "5m0s", "300ms"). Pure functions,
// safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace text {

// Double-quoted, with \a \b \f \n \r \t \v \\ \" and non-printable bytes escaped; valid UTF-8
// beyond ASCII stays as it is.
std::string Quote(std::string_view s);

// "0s", "1.5s", "1m30s", "5m0s", "1h0m0s", "300ms", "1.5µs", "100ns", "-2s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Signed sequence of decimal numbers with units ns, us (µs), ms, s, m, h: "300ms", "-1.5h",
// "2h45m". "0" alone is accepted.
errors::Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// The URL with the password of its user information replaced by "xxxxx"; anything else, also
// text that is no URL, stays as it is. For every log line or error text that shows a URL.
std::string MaskURLPassword(std::string_view url);

// ASCII case mapping; other bytes stay as they are (header names, keywords, hex digits).
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// s without leading and trailing ASCII white space.
std::string_view TrimSpace(std::string_view s);

}  // namespace text
