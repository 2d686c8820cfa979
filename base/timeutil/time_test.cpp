/*
 * Pins the calendar arithmetic, text forms and ordering of Time by worked values. Most cases build
 * an instant with Date or FromUnix and compare it with its text or with a second route to the same
 * instant. Since equality ignores the offset, a test that cares about the offset checks the
 * formatted text too.
 */
#include "base/timeutil/time.h"

#include <gtest/gtest.h>

using timeutil::Time;
using namespace std::chrono_literals;

TEST(Time, ZeroTime) {
  Time z;
  EXPECT_TRUE(z.IsZero());
  EXPECT_EQ(z.FormatRFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(z.String(), "0001-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(Time::Date(1, 1, 1), z);
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
}

TEST(Time, FormatTable) {
  Time t = Time::Date(2024, 3, 5, 14, 7, 9, 4'000'000);
  EXPECT_EQ(t.FormatRFC3339(), "2024-03-05T14:07:09Z");
  EXPECT_EQ(t.FormatRFC3339Nano(), "2024-03-05T14:07:09.004Z");
  EXPECT_EQ(t.String(), "2024-03-05 14:07:09.004 +0000 UTC");
  Time p = t.In(2h);
  EXPECT_EQ(p.FormatRFC3339(), "2024-03-05T16:07:09+02:00");
  EXPECT_EQ(p.String(), "2024-03-05 16:07:09.004 +0200 +0200");
  // 14:07:09 less 5:30 is 08:37:09, on the same day.
  EXPECT_EQ(t.In(-(5h + 30min)).FormatRFC3339(), "2024-03-05T08:37:09-05:30");
  EXPECT_EQ(p, t);                   // same instant
  EXPECT_EQ(t.Fields().weekday, 2);  // a Tuesday
}

TEST(Time, ParseRFC3339) {
  auto r = Time::ParseRFC3339("2024-03-05T16:07:09.5+02:00");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Time::Date(2024, 3, 5, 14, 7, 9, 500'000'000));
  // The parsed offset survives for display, although the instant compared above is 14:07:09.5 UTC.
  EXPECT_EQ(r->FormatRFC3339Nano(), "2024-03-05T16:07:09.5+02:00");
  EXPECT_EQ(Time::ParseRFC3339("0001-01-01T00:00:00Z")->IsZero(), true);
  for (const char* bad :
       {"2024-03-05", "2024-02-30T00:00:00Z", "2023-02-29T00:00:00Z", "2024-03-05T16:07:09",
        "2024-03-05T16:07:09+0200", "2024-03-05T24:00:00Z", "2024-03-05T16:07:09.Z"}) {
    EXPECT_FALSE(Time::ParseRFC3339(bad)) << bad;
  }
}

TEST(Time, ArithmeticAcrossEpoch) {
  // The nanoseconds count forward from the second: -1 s + 0.5 s is half a second before the epoch.
  Time a = Time::FromUnix(-1, 500'000'000);  // 1969-12-31T23:59:59.5Z
  EXPECT_EQ(a.FormatRFC3339Nano(), "1969-12-31T23:59:59.5Z");
  // The sum must carry into the seconds, as equality compares seconds and nanoseconds separately.
  EXPECT_EQ(a.Add(500ms), Time::FromUnix(0));
  EXPECT_EQ(Time::FromUnix(10) - a, 10500ms);
  EXPECT_EQ(Time::Date(2024, 3, 5, 14, 7, 9, 999).Truncate(1s), Time::Date(2024, 3, 5, 14, 7, 9));
  auto sys = std::chrono::system_clock::now();
  EXPECT_EQ(Time::FromSys(sys).ToSys(), sys);
}
