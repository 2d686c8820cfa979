#include "taskproto/tz/tz.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "task/configure_device_payload.pb.h"

namespace {

TEST(TimeZoneTable, KnownNumbersAndTheOnesOutside) {
  EXPECT_EQ(tz::ZoneName(1), "Africa/Abidjan");
  EXPECT_EQ(tz::ZoneName(9), "America/Argentina/Buenos_Aires");
  EXPECT_EQ(tz::ZoneName(70), "Etc/UTC");
  EXPECT_EQ(tz::ZoneName(94), "Pacific/Tarawa");
  EXPECT_EQ(tz::ZoneName(95), "Africa/Cairo");
  EXPECT_EQ(tz::ZoneName(96), "Africa/Casablanca");
  EXPECT_FALSE(tz::ZoneName(0));
  EXPECT_FALSE(tz::ZoneName(97));
  EXPECT_FALSE(tz::ZoneName(-1));
}

// The table and the wire enumeration are written apart: every value name must be the zone's
// name in upper case with "/" as "_", under the same number.
TEST(TimeZoneTable, AgreesWithTheWireEnumeration) {
  const auto* e = task::ConfigureDevicePayload::TimeZone_descriptor();
  ASSERT_EQ(e->value_count(), tz::ZoneCount() + 1);
  std::set<std::string> names;
  for (int n = 1; n <= tz::ZoneCount(); ++n) {
    auto zone = tz::ZoneName(n);
    ASSERT_TRUE(zone);
    std::string want = "TIMEZONE_";
    for (char c : *zone) want += c == '/' ? '_' : static_cast<char>(std::toupper(c));
    const auto* v = e->FindValueByNumber(n);
    ASSERT_NE(v, nullptr) << n;
    EXPECT_EQ(v->name(), want);
    names.insert(std::string(*zone));
  }
  EXPECT_EQ(names.size(), 96u);
}

}  // namespace
