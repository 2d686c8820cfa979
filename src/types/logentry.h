// One entry of the user-visible system log. Keys are assigned by the store in increasing
// order. Plain values.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/timeutil/time.h"
#include "eventsource/describe.h"

namespace types {

// 0 error, 1 warning, 2 info.
enum class LogLevel : std::int64_t { kError = 0, kWarning = 1, kInfo = 2 };

// The event code; the system log defines the codes.
enum class LogEntryWhy : std::int64_t {};

// Text keys to text values describing the event ("policyName", "count").
using LogEntryWhat = std::map<std::string, std::string>;

struct LogEntryWho {
  std::string UserID;
  bool System = false;  // caused by the system itself
  std::string Device;   // the device concerned
};
BOOST_DESCRIBE_STRUCT(LogEntryWho, (), (UserID, System, Device))

struct LogEntry {
  std::string ID;
  std::uint64_t Version = 0;
  std::optional<std::string> EntityTypeName;
  std::optional<LogLevel> Level;
  std::optional<LogEntryWhy> Why;
  std::optional<LogEntryWhat> What;
  std::optional<LogEntryWho> Who;
  std::optional<timeutil::Time> When;

  bool SystemEntry() const { return Who && Who->System; }
};
BOOST_DESCRIBE_STRUCT(LogEntry, (), (ID, Version, EntityTypeName, Level, Why, What, Who, When))
EVENTSOURCE_FIELDS(LogEntry, (ID, "key,autoincrement"), (Version, "version"), (When, "ifield"))

}  // namespace types
