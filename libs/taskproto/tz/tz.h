// The time zones that a configure-device task can name: the numbers of the task service's
// ConfigureDevicePayload.TimeZone and their IANA zone names. Immutable; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tz {

// The zone name of a time-zone number, or nothing for 0 and numbers outside the table.
std::optional<std::string_view> ZoneName(std::int32_t number);

// How many zones the table holds.
int ZoneCount();

}  // namespace tz
