/*
 * Checks JSON input values and turns them into typed ones, and writes typed values back as JSON;
 * bad input comes back as an error result. A time of day passes through UnmarshalDayTime, which
 * settles the JSON type, then ParseDayTime, which splits at the colon and checks ranges.
 * DayTimeText pads on the way out, so "7:5" returns as "07:05". Maps pass through unchanged once
 * they prove to be objects.
 */
#include "api/devicemanagement/scalars/scalars.h"

#include <fmt/format.h>

#include <charconv>

namespace scalars {
namespace {

// An optional sign and decimal digits, nothing else.
std::optional<std::int64_t> ParseInt(std::string_view s) {
  // from_chars takes a minus but no plus, so the plus is dropped first; a lone "+" is then empty
  // and fails.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // ec catches overflow and missing digits; the end check catches leftovers, as in "12 ", where
  // parsing stops at the space.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Names a JSON value's type the way clients of the older server saw it.
std::string_view TypeName(const graphql::Json& v) {
  switch (v.type()) {
    case graphql::Json::value_t::null:
      return "<nil>";
    case graphql::Json::value_t::boolean:
      return "bool";
    case graphql::Json::value_t::string:
      return "string";
    case graphql::Json::value_t::number_integer:
    case graphql::Json::value_t::number_unsigned:
      return "int64";
    case graphql::Json::value_t::number_float:
      return "float64";
    case graphql::Json::value_t::array:
      return "[]interface {}";
    default:
      return "map[string]interface {}";
  }
}

}  // namespace

errors::Result<DayTime> ParseDayTime(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
    return tl::unexpected(errors::Error(ErrDayTimeForm));
  auto hour = ParseInt(text.substr(0, colon));
  auto minute = ParseInt(text.substr(colon + 1));
  // Ranges are checked while the numbers are still signed: cast first, -1 would become a huge
  // unsigned hour.
  if (!hour || !minute || *hour < 0 || *hour > 24 || *minute < 0 || *minute > 59 ||
      (*hour == 24 && *minute != 0))
    return tl::unexpected(errors::Error(ErrDayTimeForm));
  return DayTime{static_cast<std::uint32_t>(*hour), static_cast<std::uint32_t>(*minute)};
}

errors::Result<DayTime> UnmarshalDayTime(const graphql::Json& value) {
  if (!value.is_string()) return tl::unexpected(errors::Error(ErrDayTimeNotString));
  return ParseDayTime(value.get_ref<const std::string&>());
}

std::string DayTimeText(DayTime t) { return fmt::format("{:02d}:{:02d}", t.Hour, t.Minute); }

graphql::Json MarshalDayTime(DayTime t) { return DayTimeText(t); }

std::string TimeText(const timeutil::Time& t) { return t.FormatRFC3339Nano(); }

graphql::Json MarshalTime(const timeutil::Time& t) {
  if (t.IsZero()) return nullptr;
  return TimeText(t);
}

errors::Result<graphql::Json> UnmarshalMap(const graphql::Json& value) {
  if (!value.is_object())
    return tl::unexpected(errors::Error(fmt::format("{} is not a map", TypeName(value))));
  return value;
}

}  // namespace scalars
