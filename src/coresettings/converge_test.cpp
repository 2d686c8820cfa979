// A policy with core settings applied by the engine to twenty simulated site devices.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "coresettings/fixture_test.h"
#include "testing/eventually/eventually.h"

namespace coresettings {
namespace {

using namespace std::chrono_literals;

// Adds a policy engine to the core fixture, so that checks, retries and stored statuses run
// together as they do in the system.
class ConvergeTest : public testing::CoreTest {
 protected:
  void SetUp() override {
    // Set before the store, the core settings and the engine exist, so the short wake-up time is
    // in place whenever it is read. TearDown removes it again for the tests that follow in the
    // same process.
    setenv("TARN_SC_POLICY_WAKE_UP_TIME", "50ms", 1);
    CoreTest::SetUp();
  }
  void TearDown() override {
    // The engine goes first: it was built on the store and holds handlers that call into core_,
    // which the base TearDown releases.
    engine_.reset();
    CoreTest::TearDown();
    unsetenv("TARN_SC_POLICY_WAKE_UP_TIME");
  }
  // Gives an empty map when the policy is not stored or has no connections yet, so callers can
  // poll it at any moment.
  std::map<std::string, types::DevicePolicyConnection> Connections(const std::string& id) {
    std::map<std::string, types::DevicePolicyConnection> out;
    types::Policy p;
    auto tx = store_->MustBegin(false);
    if (tx.Get(id, &p) && p.DeviceConnections) {
      for (const auto& c : *p.DeviceConnections) out[c.DeviceID] = c;
    }
    return out;
  }

  std::unique_ptr<policy::Handler> engine_;
};

TEST_F(ConvergeTest, TwentyDevicesConvergeWithRetriesAndStatuses) {
  // Cameras as they come: services on, audio off, video hosting off, digest only.
  const std::map<std::string, std::string> camera = {
      {"Network.Bonjour.Enabled", "yes"},    {"Network.FTP.Enabled", "yes"},
      {"Network.SSH.Enabled", "yes"},        {"Network.UPnP.Enabled", "yes"},
      {"RemoteService.Enabled", "no"},       {"Network.HTTP.AuthenticationPolicy", "digest"},
      {"AudioSource.A0.AudioSupport", "no"}, {"Audio.A0.Enabled", "no"},
      {"Audio.DuplexMode", "get"},           {"System.AccessLog", "Off"},
  };
  std::vector<std::unique_ptr<simdevice::SimDevice>> sims;
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    // The ids count from 1 while i counts from 0: sims[0] is ACCC8E000001 and sims[19] is
    // ACCC8E000014, as the suffix is hexadecimal. "Device 3" below is therefore sims[2].
    auto id = fmt::format("ACCC8E0000{:02X}", i + 1);
    auto params = camera;
    if (i == 1) params.erase("Network.SSH.Enabled");  // a model without SSH
    sims.push_back(AddSim(id, params));
    ids.push_back(id);
  }
  // Device 3 refuses its parameter writes for a while: the retries carry the job through.
  sims[2]->Refuse("/tarn-cgi/admin/param.cgi", 503, "busy");
  auto refused = [&] {
    int n = 0;
    for (const auto& r : sims[2]->Requests()) n += r.status == 503 ? 1 : 0;
    return n;
  };
  // The hook runs on a pause of any device, the silent one included, so it goes by device 3's own
  // count and not by its argument. The retryer pauses after each failure, so the third refusal is
  // followed by a pause that lifts the fault before the fourth attempt, well within the eleven
  // allowed.
  OnPause([&](int) {
    if (refused() >= 3) sims[2]->ClearFaults();
  });
  // Device 4 stops answering before the engine starts.
  sims[3]->SetOffline(true);

  engine_ = std::make_unique<policy::Handler>(*store_, policy::Options{});
  // The handlers have to be registered before Start, and the policy is committed before it too, so
  // the engine finds all its work in place.
  core_->RegisterHandlers(*engine_);
  types::Policy p;
  p.Name = "hardening";
  p.Settings = types::TarnSettings{};
  // Seven kinds are set from here on. Ftp is left out on purpose: its parameter must keep the
  // camera's value, which is checked further down.
  p.Settings->Bonjour = false;
  p.Settings->SSH = false;
  p.Settings->Upnp = false;
  p.Settings->PrumV2 = types::PRUMSetting::kQuikLink;
  p.Settings->HTTPAuthentication = types::HTTPAuthentication::kBasicDigest;
  p.Settings->Audio = true;
  p.Settings->SystemLog = true;
  std::string id;
  {
    auto tx = store_->MustBegin(true);
    id = engine_->CreateTx(tx, p);
    ASSERT_TRUE(engine_->AddDeviceConnections(tx, id, ids, false));
    tx.MustCommit();
  }
  engine_->Start();

  // The size test matters because all_of is true for an empty map, which would count as settled
  // before any connection is stored.
  auto settled = [&] {
    auto m = Connections(id);
    return m.size() == 20 && std::all_of(m.begin(), m.end(), [](const auto& kv) {
             return kv.second.Status == types::PolicyStatus::kApplied ||
                    kv.second.Status == types::PolicyStatus::kAppliedWithError;
           });
  };
  testing_support::Eventually(settled, 120s);
  // Asked again after the wait so that a timeout ends the test here. The lambda runs only on
  // failure and lists each device with its status text.
  ASSERT_TRUE(settled()) << [&] {
    std::string out;
    for (const auto& [dev, c] : Connections(id)) {
      out += fmt::format("{} {} {}\n", dev, types::String(c.Status), c.StatusText);
    }
    return out;
  }();

  auto conns = Connections(id);
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(ids[i]);
    // Device 4 never answers and is checked on its own after the loop.
    if (i == 3) continue;
    EXPECT_EQ(conns[ids[i]].Status, types::PolicyStatus::kApplied);
    const auto& sim = *sims[i];
    EXPECT_EQ(sim.Param("root.Network.Bonjour.Enabled"), "no");
    EXPECT_EQ(sim.Param("root.Network.UPnP.Enabled"), "no");
    EXPECT_EQ(sim.Param("root.RemoteService.Enabled"), "quiklink");
    EXPECT_EQ(sim.Param("root.Network.HTTP.AuthenticationPolicy"), "basic_digest");
    EXPECT_EQ(sim.Param("root.AudioSource.A0.AudioSupport"), "yes");
    EXPECT_EQ(sim.Param("root.Audio.A0.Enabled"), "yes");
    // The one audio setting covers three parameters, each with its own wanted text; this one goes
    // from "get" to "full".
    EXPECT_EQ(sim.Param("root.Audio.DuplexMode"), "full");
    EXPECT_EQ(sim.Param("root.System.AccessLog"), "On");
    EXPECT_EQ(sim.Param("root.Network.FTP.Enabled"), "yes") << "not in the policy";
    if (i == 1) {
      // Still absent: the adjust must not create a parameter that the model lacks.
      EXPECT_FALSE(sim.Param("root.Network.SSH.Enabled"));
    } else {
      EXPECT_EQ(sim.Param("root.Network.SSH.Enabled"), "no");
    }
  }
  // The silent device: every kind not available.
  const auto& gone = conns[ids[3]];
  EXPECT_EQ(gone.Status, types::PolicyStatus::kAppliedWithError);
  // One detail for each of the seven kinds the policy sets, even though the device answered none
  // of them.
  ASSERT_EQ(gone.DetailedStatus.size(), 7u);
  for (const auto& d : gone.DetailedStatus) {
    EXPECT_EQ(d.Status, types::DetailedSettingStatus::kDeviceNotAvailable) << d.Setting;
    EXPECT_EQ(d.StatusText, "");
  }
  EXPECT_THAT(gone.StatusText, ::testing::HasSubstr("Bonjour: device not available"));
  // The model without SSH: satisfied, and the detail says why.
  bool reported = false;
  for (const auto& d : conns[ids[1]].DetailedStatus) {
    reported = reported || (d.Setting == types::TarnSettingsEnum::kSSH &&
                            d.Status == types::DetailedSettingStatus::kDeviceNotSupported);
  }
  EXPECT_TRUE(reported);
  // Exactly three: the fault was really met, and the fourth attempt went through.
  EXPECT_EQ(refused(), 3);
}

}  // namespace
}  // namespace coresettings
