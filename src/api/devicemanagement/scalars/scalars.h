// The management API's own scalars with their text forms: DayTime ("HH:MM", a time of day in
// local site-controller time), Time (RFC 3339 with the fraction's trailing zeros dropped;
// output only) and Map (a JSON object; input and output). Each has the decode step the
// executor calls on input values and the encode step it calls on output values, with the
// error texts clients see. Pure functions, safe from any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include "base/errors/errors.h"
#include "base/timeutil/time.h"
#include "graphql/error.h"

namespace scalars {

struct DayTime {
  std::uint32_t Hour = 0;    // 0 to 24 (24 only with Minute 0: the end of the day)
  std::uint32_t Minute = 0;  // 0 to 59
  auto operator<=>(const DayTime&) const = default;
};

inline const errors::Sentinel ErrDayTimeNotString{"DayTime must be a string"};
inline const errors::Sentinel ErrDayTimeForm{"DayTime must be on the form HH:MM"};

// Decodes an input value: a string "H:M" with one colon, hour 0-24, minute 0-59, 24 only
// with minute 0; an optional sign and extra leading zeros are accepted.
errors::Result<DayTime> UnmarshalDayTime(const graphql::Json& value);
errors::Result<DayTime> ParseDayTime(std::string_view text);
// "07:05", two digits each.
std::string DayTimeText(DayTime t);
// The output value: the text as a JSON string.
graphql::Json MarshalDayTime(DayTime t);

// RFC 3339 in the time's own offset ("Z" for UTC), fraction without trailing zeros.
std::string TimeText(const timeutil::Time& t);
// The output value; the zero time is null (an error of the executor in a non-null place).
graphql::Json MarshalTime(const timeutil::Time& t);

// Decodes an input value that must be a JSON object; anything else fails with
// "<type> is not a map" naming the value's type.
errors::Result<graphql::Json> UnmarshalMap(const graphql::Json& value);

}  // namespace scalars
