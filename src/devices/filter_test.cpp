/*
 * Tests the device matcher on devices built by hand, without a store. A table sends property
 * filters through MatchFilter against one shared device and checks either the answer or the exact
 * error text. Separate tests call the matchers directly for an empty serial, for policies and for
 * the free-text search, where small changes to the device, the filter or the policy map show which
 * of them decides the result.
 */
#include "devices/filter.h"

#include <gtest/gtest.h>

namespace devices {
namespace {

using types::DeviceWithModel;

DeviceWithModel Dev(const std::string& id) {
  DeviceWithModel d;
  d.DeviceID = id;
  d.IP = "10.0.0.1";
  return d;
}

struct Case {
  const char* what;
  std::vector<PropertyFilter> filters;
  std::string logical;
  // Read just for cases without an expected error; the error cases carry false, which is not
  // checked.
  bool match;
  std::string error;  // expected message when not empty
};

TEST(MatchFilter, PropertyFilters) {
  // One device serves the whole table. Hostname, HasDefaultPassword and ModelInfoBySalesUnit stay
  // unset, and the cases about absent values depend on that.
  DeviceWithModel d = Dev("ACCC8E000001");
  d.Name = "Lobby";
  d.DailyNetworkLoss = 3;
  d.NetworkStatus = types::NetworkStatus::kReachable;
  d.CredentialsStatus = true;
  d.FirmwareVersion = "10.12.1";
  d.FirmwareInformation = types::FirmwareInformation{.IsLatest = true};
  d.Users = std::vector<types::User>{{"admin", types::UserRole::kAdministrator}};
  d.Warranty = types::Warranty{.WarrantyDate = "2026-05-01"};
  d.InstalledApplications = std::vector<types::InstalledApplication>{{.Name = "vmd", .ID = 7}};

  // The error texts are complete messages, with the filter loop's wrapping in front and the inner
  // reason at the end, so rewording either in filter.cpp changes them here. In the two "stops at
  // first" cases the second filter names an unsupported property, which would raise an error if it
  // were evaluated.
  const std::vector<Case> cases = {
      {"text equal", {{"name", "=", "Lobby"}}, "AND", true, ""},
      {"text equal is case-sensitive", {{"name", "=", "lobby"}}, "AND", false, ""},
      {"contains folds case", {{"name", "", "LOB"}}, "AND", true, ""},
      {"not contains", {{"name", "!c", "lob"}}, "AND", false, ""},
      {"absent text matches only empty", {{"hostname", ">", ""}}, "AND", true, ""},
      {"absent text, bad operator, empty comparand", {{"hostname", "~", ""}}, "AND", true, ""},
      {"unsupported operator",
       {{"name", "~", "x"}},
       "AND",
       false,
       "failed to use filter {\"name\" \"~\" \"x\"} for device ACCC8E000001 https://10.0.0.1/, "
       "unsupported operator ~"},
      {"between inclusive", {{"dailyNetworkLoss", "[,]", "1,3"}}, "AND", true, ""},
      {"between outside", {{"dailyNetworkLoss", "[,]", "4,5"}}, "AND", false, ""},
      {"between untrimmed piece",
       {{"dailyNetworkLoss", "[,]", "1, 5"}},
       "AND",
       false,
       "invalid property filter {\"dailyNetworkLoss\" \"[,]\" \"1, 5\"}, failed to convert filter "
       "comperand to int, strconv.ParseInt: parsing \" 5\": invalid syntax"},
      {"between one piece",
       {{"dailyNetworkLoss", "[,]", "1,"}},
       "AND",
       false,
       "invalid property filter {\"dailyNetworkLoss\" \"[,]\" \"1,\"}"},
      {"between three pieces",
       {{"dailyNetworkLoss", "[,]", "1,2,3"}},
       "AND",
       false,
       "invalid property filter {\"dailyNetworkLoss\" \"[,]\" \"1,2,3\"}"},
      {"status OK", {{"status", "=", "4"}}, "AND", true, ""},
      {"int contains refused",
       {{"status", "", "4"}},
       "AND",
       false,
       "failed to use filter {\"status\" \"\" \"4\"} for device ACCC8E000001 https://10.0.0.1/, "
       "property status is not a string and contains is not supported"},
      {"bool absent is false", {{"hasDefaultPassword", "=", "false"}}, "AND", true, ""},
      {"bool bad comparand",
       {{"hasDefaultPassword", "=", "yes"}},
       "AND",
       false,
       "failed to use filter {\"hasDefaultPassword\" \"=\" \"yes\"} for device ACCC8E000001 "
       "https://10.0.0.1/, failed to convert filter comperand to bool, strconv.ParseBool: parsing "
       "\"yes\": invalid syntax"},
      {"firmware version order", {{"firmwareVersion", ">", "9.80"}}, "AND", true, ""},
      {"latest ignores operator",
       {{"devicePropertyIsLatestFirmware", "!=", "true"}},
       "AND",
       true,
       ""},
      {"user role needs =",
       {{"devicePropertyUserRole", ">", "x"}},
       "AND",
       false,
       "failed to use filter {\"devicePropertyUserRole\" \">\" \"x\"} for device ACCC8E000001 "
       "https://10.0.0.1/, filter operator: > not supported"},
      {"user name", {{"devicePropertyUserName", "=", "admin"}}, "AND", true, ""},
      {"app id any", {{"devicePropertyAppID", "=", "7"}}, "AND", true, ""},
      {"app name", {{"devicePropertyAppName", "", "VM"}}, "AND", true, ""},
      {"warranty date before", {{"warrantyDate", "<", "2027-01-01"}}, "AND", true, ""},
      {"warranty bad comparand",
       {{"warrantyDate", "<", "2025-1-1"}},
       "AND",
       false,
       "failed to use filter {\"warrantyDate\" \"<\" \"2025-1-1\"} for device ACCC8E000001 "
       "https://10.0.0.1/, failed to parse comperand \"2025-1-1\", parsing time \"2025-1-1\" as "
       "\"2006-01-02\": cannot parse"},
      {"end of life without sales unit", {{"endOfLife", "<", "bad"}}, "AND", false, ""},
      {"unsupported property",
       {{"deviceType", "=", "x"}},
       "AND",
       false,
       "failed to use filter {\"deviceType\" \"=\" \"x\"} for device ACCC8E000001 "
       "https://10.0.0.1/, unsupported property filter"},
      {"OR stops at first match",
       {{"name", "=", "Lobby"}, {"deviceType", "=", "x"}},
       "OR",
       true,
       ""},
      {"AND stops at first miss", {{"name", "=", "x"}, {"deviceType", "=", "x"}}, "AND", false, ""},
      {"OR no match", {{"name", "=", "x"}, {"status", "=", "0"}}, "OR", false, ""},
      {"other logical operator never matches", {{"name", "=", "Lobby"}}, "XOR", false, ""},
  };
  PolicyMap none;
  for (const auto& c : cases) {
    // Empty free text would match any device, but each case has a property filter, so the text is
    // not consulted.
    auto got = MatchFilter("", {}, c.filters, c.logical, &none, d);
    if (!c.error.empty()) {
      // ASSERT_FALSE leaves the test on failure, so error() below is read only from a result that
      // holds one.
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().Message(), c.error) << c.what;
      continue;
    }
    // Stops the test before *got is read from a failed result. The streamed message, with its
    // error() call, is evaluated only when the assertion fails.
    ASSERT_TRUE(got) << c.what << ": " << got.error().Message();
    EXPECT_EQ(*got, c.match) << c.what;
  }
}

TEST(MatchFilter, EmptySerialAgainstNotEqual) {
  DeviceWithModel d = Dev("");
  PolicyMap none;
  // An empty value is treated like an absent one and matches an empty comparand alone, so "!=" is
  // false although the two texts differ.
  EXPECT_FALSE(*MatchWithPropertyFilter("serial", "!=", "X", &none, d));
  EXPECT_TRUE(*MatchWithPropertyFilter("serial", "=", "", &none, d));
}

TEST(MatchFilter, Policies) {
  DeviceWithModel with = Dev("A1"), without = Dev("B2");
  auto visible = std::make_shared<types::Policy>();
  visible->Name = "Night mode";
  visible->Tags = std::vector<std::string>{"outdoor"};
  visible->DeviceConnections = std::vector<types::DevicePolicyConnection>{
      {.DeviceID = "A1", .Status = types::PolicyStatus(3)}};
  // The copy keeps the name and the tag but gets its own connection below. That makes it the sole
  // source of status 1 for A1, so the check for "1" shows whether hidden policies are skipped.
  auto hidden = std::make_shared<types::Policy>(*visible);
  hidden->Hidden = true;
  hidden->DeviceConnections = std::vector<types::DevicePolicyConnection>{
      {.DeviceID = "A1", .Status = types::PolicyStatus(1)}};
  PolicyMap map{{"A1", {visible, hidden}}, {"B2", {}}};

  EXPECT_TRUE(*MatchWithPropertyFilter("devicePropertyPolicyTags", "", "outdoor", &map, with));
  // "out" is only part of the tag "outdoor", and tags are compared whole.
  EXPECT_FALSE(*MatchWithPropertyFilter("devicePropertyPolicyTags", "", "out", &map, with));
  EXPECT_TRUE(*MatchWithPropertyFilter("devicePropertyPolicyTags", "!c", "x", &map, without));
  // Same device and filter as in the check before, but with a null map: the answer turns false
  // even for "!c", while an empty policy list gives true.
  EXPECT_FALSE(*MatchWithPropertyFilter("devicePropertyPolicyTags", "!c", "x", nullptr, without));
  EXPECT_TRUE(*MatchWithPropertyFilter("devicePropertyPolicyStatus", "", "3", &map, with));
  EXPECT_FALSE(*MatchWithPropertyFilter("devicePropertyPolicyStatus", "", "1", &map, with))
      << "hidden policies are not consulted";
  // Called without the filter loop, so the message lacks the "failed to use filter" prefix that
  // MatchWithPropertyFilters adds.
  auto bad = MatchWithPropertyFilter("devicePropertyPolicyTags", "=", "x", &map, with);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "property devicePropertyPolicyTags does not support operator =");
  EXPECT_TRUE(MatchPropertyContains("night", {"serial"}, &map, with))
      << "policy names ignore the restriction";
}

TEST(MatchFilter, FreeText) {
  DeviceWithModel d = Dev("ACCC8E000001");
  d.SSDPFriendlyName = "CAMERA 1";
  PolicyMap none;
  EXPECT_TRUE(MatchPropertyContains("", {}, &none, d));
  EXPECT_TRUE(MatchPropertyContains("cam", {}, &none, d));
  // The text sits in SSDPFriendlyName, which the restriction to "serial" leaves out. The next
  // check finds "8e0" in the serial, ignoring case.
  EXPECT_FALSE(MatchPropertyContains("cam", {"serial"}, &none, d));
  EXPECT_TRUE(MatchPropertyContains("8e0", {"serial"}, &none, d));

  // The end-of-life date alone is not searched: the free-text search also wants a warranty record.
  // The empty Warranty set below is enough to turn the result.
  d.ModelInfoBySalesUnit = types::DeviceModelBySalesUnit{.EndOfLife = "2030-01-01"};
  EXPECT_FALSE(MatchPropertyContains("2030", {}, &none, d)) << "no warranty record";
  d.Warranty = types::Warranty{};
  EXPECT_TRUE(MatchPropertyContains("2030", {}, &none, d));
  // Property filters win over the free text.
  auto got =
      MatchFilter("nothing-like-this", {}, {{"serial", "=", "ACCC8E000001"}}, "AND", &none, d);
  // The free text occurs nowhere in this device, so a true answer can only come from the serial
  // filter.
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got);
}

}  // namespace
}  // namespace devices
