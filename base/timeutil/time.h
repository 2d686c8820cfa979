// A point in time with nanosecond precision over the whole proleptic Gregorian range, able to
// hold the zero time 0001-01-01T00:00:00Z that stored records use for "no time", with a UTC
// offset kept for display only (comparisons use the instant). A plain value, thread-safe.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace timeutil {

class Time {
 public:
  // The zero time, 0001-01-01T00:00:00Z.
  constexpr Time() = default;

  static Time Now();
  static Time FromUnix(int64_t sec, int64_t nsec = 0);
  static Time FromUnixNano(int64_t ns) { return FromUnix(0, ns); }
  static Time FromSys(std::chrono::system_clock::time_point tp);
  // Civil time in UTC.
  static Time Date(int year, int month, int day, int hour = 0, int min = 0, int sec = 0,
                   int nsec = 0);

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  int64_t Unix() const { return sec_; }
  int64_t UnixNano() const { return sec_ * 1'000'000'000 + nsec_; }
  int64_t UnixMilli() const;
  int32_t Nanosecond() const { return nsec_; }
  int32_t OffsetSeconds() const { return offset_; }
  std::chrono::system_clock::time_point ToSys() const;

  Time UTC() const {
    Time t = *this;
    t.offset_ = 0;
    return t;
  }
  // The same instant shown at a fixed offset from UTC.
  Time In(std::chrono::seconds offset) const {
    Time t = *this;
    t.offset_ = static_cast<int32_t>(offset.count());
    return t;
  }
  Time Add(std::chrono::nanoseconds d) const;
  Time Truncate(std::chrono::nanoseconds d) const;  // toward the zero time (year 1)
  std::chrono::nanoseconds operator-(const Time& o) const;
  bool operator==(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  std::strong_ordering operator<=>(const Time& o) const {
    if (auto c = sec_ <=> o.sec_; c != 0) return c;
    return nsec_ <=> o.nsec_;
  }
  bool Before(const Time& o) const { return *this < o; }
  bool After(const Time& o) const { return *this > o; }

  struct Civil {
    int year, month, day, hour, minute, second, nsec, weekday;  // weekday 0 = Sunday
  };
  // Civil fields in the time's own offset.
  Civil Fields() const;

  // "2006-01-02T15:04:05Z07:00": whole seconds, "Z" at offset zero, else "+02:00".
  std::string FormatRFC3339() const;
  // As above with the fraction, trailing zeros dropped.
  std::string FormatRFC3339Nano() const;
  // "2006-01-02 15:04:05.999999999 -0700 MST" (zone name "UTC" at offset zero).
  std::string String() const;
  // Lays out the time with a pattern of fmt-like fields: see Format() in time.cpp.
  static errors::Result<Time> ParseRFC3339(std::string_view s);

  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

 private:
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

}  // namespace timeutil

template <>
struct fmt::formatter<timeutil::Time> : fmt::formatter<std::string_view> {
  auto format(const timeutil::Time& t, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(t.String(), ctx);
  }
};
