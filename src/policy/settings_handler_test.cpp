/*
 * Checks the status texts and the default access rule against a test store. Each case of the
 * access test commits one device and then asks the checker through a separate read transaction, so
 * the answer comes from stored data.
 */
#include "policy/settings_handler.h"

#include <gtest/gtest.h>

#include "types/store_test.h"

namespace policy {
namespace {

TEST(Statuses, UnknownValuesPrintAsUnknown) {
  EXPECT_EQ(String(DeviceCheckStatus::kDeviceSettingDeviceNotAvailable),
            "DeviceSettingDeviceNotAvailable");
  // One past the last enumerator, 5, so no case matches.
  EXPECT_EQ(String(static_cast<DeviceCheckStatus>(6)), "UNKNOWN STATUS");
  EXPECT_EQ(String(DeviceAdjustStatus::kDeviceAdjustFailed), "DeviceAdjustFailed");
  EXPECT_EQ(String(static_cast<DeviceAdjustStatus>(-1)), "UNKNOWN STATUS");
}

class Access : public types::testing::StoreTest {};

TEST_F(Access, DefaultChecker) {
  struct Case {
    const char* name;
    std::optional<bool> site;
    std::optional<types::NetworkStatus> net;
    std::optional<bool> creds;
    bool want;
  };
  using N = types::NetworkStatus;
  std::vector<Case> cases = {
      {"all set", true, N::kReachable, true, true},
      {"credentials unset", true, N::kReachable, std::nullopt, false},
      {"network unset", true, std::nullopt, true, false},
      {"disconnected", true, N::kDisconnected, true, false},
      {"not part of site", false, N::kReachable, true, false},
      {"part of site unset", std::nullopt, N::kReachable, true, false},
  };
  auto checker = NewAccessChecker();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    types::Device d;
    // A new ID for each case, ACCC8E000001 to ACCC8E000006: a put leaves unset fields as stored,
    // so with one shared ID an earlier case's value would remain where a later case means unset.
    d.DeviceID = fmt::format("ACCC8E0000{:02X}", ++n);
    d.IP = "192.0.2.1";
    d.PresentationURL = "http://192.0.2.1/";
    d.IsPartOfSite = c.site;
    d.NetworkStatus = c.net;
    d.CredentialsStatus = c.creds;
    auto w = store_->MustBegin(true);
    w.MustPut(d);
    w.MustCommit();
    auto tx = store_->MustBegin(false);
    auto ok = checker->IsAccessOk(tx, d.DeviceID);
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, c.want);
  }
  auto tx = store_->MustBegin(false);
  auto unknown = checker->IsAccessOk(tx, "ACCC8E00FFFF");
  // A failed read gives an error result, not a successful false.
  EXPECT_FALSE(unknown);
}

}  // namespace
}  // namespace policy
