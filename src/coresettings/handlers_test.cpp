/*
 * Runs the core handlers against a simulated device. A test typically starts a simulator with
 * chosen parameters, picks a handler by kind, calls ExecuteCheck, hands the result to
 * ExecuteAdjust, and then looks at the simulator's parameters, its request list, the stored record
 * or the log. Pauses go through the fixture, so retries can be counted and a fault lifted in the
 * middle of them. Requests and pauses pile up within a test, which is why a step that is measured
 * first clears the requests or remembers the pause count.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "coresettings/fixture_test.h"
#include "testing/logcapture/logcapture.h"

namespace coresettings {
namespace {

using policy::DeviceAdjustStatus;
using policy::DeviceCheckStatus;
using ::testing::ElementsAre;
using types::TarnSettingsEnum;

class HandlersTest : public testing::CoreTest {};

// Builds a record that holds the id and whatever the edit sets; the other fields keep their
// defaults.
types::Device Partial(const std::string& id, const std::function<void(types::Device&)>& edit) {
  types::Device d;
  d.DeviceID = id;
  edit(d);
  return d;
}

// Targets of the parameter writes, oldest first as the simulator lists them. Requests not marked
// authorized are left out, so one turned away for its credentials does not inflate the count.
std::vector<std::string> Updates(const simdevice::SimDevice& sim) {
  std::vector<std::string> out;
  for (const auto& r : sim.RequestsTo("/tarn-cgi/admin/param.cgi")) {
    if (r.authorized && r.target.find("action=update") != std::string::npos)
      out.push_back(r.target);
  }
  return out;
}

// Counts reads and writes alike, again without the unauthorized ones, so the number equals the
// attempts a handler made.
int ParamRequests(const simdevice::SimDevice& sim) {
  int n = 0;
  for (const auto& r : sim.RequestsTo("/tarn-cgi/admin/param.cgi")) n += r.authorized ? 1 : 0;
  return n;
}

// Pins the registration order and the fact that each template sets exactly one field. Kind and
// printed name are listed apart because they differ for PrumV2 ("PRUM") and RootPassword ("Root
// Password").
TEST_F(HandlersTest, RegistersTheTwelveKindsInOrder) {
  std::vector<std::string> kinds, names;
  for (auto& [h, tmpl] : core_->MakeHandlers()) {
    // Must hold before the next line takes element 0 as the kind.
    ASSERT_EQ(tmpl.ActiveSettings().size(), 1u);
    kinds.push_back(tmpl.ActiveSettings()[0]);
    names.push_back(h->String());
    EXPECT_EQ(h->Options().MaxParallelJobs, 10u);
    EXPECT_FALSE(h->Options().UtilizePolicyExecutionCategories);
    EXPECT_FALSE(h->Options().ExtraTriggerCondition);
    // Overlap whatever the values: the template and any other record setting the kind.
    EXPECT_TRUE(h->SettingsHasOverlap(tmpl, tmpl));
    // The second record must not share the template's field. For most kinds Ftp=true serves; for
    // the Ftp template itself the record is left empty, since Ftp=true would overlap.
    EXPECT_FALSE(h->SettingsHasOverlap(
        tmpl, types::TarnSettings{.Ftp = tmpl.Ftp ? std::nullopt : std::optional(true)}));
  }
  EXPECT_THAT(kinds, ElementsAre("Bonjour", "Ftp", "SSH", "PrumV2", "Upnp", "UpnpNatTraversal",
                                 "ZeroConf", "HTTPAuthentication", "AnonymousLogin", "SystemLog",
                                 "Audio", "RootPassword"));
  EXPECT_THAT(names, ElementsAre("Bonjour", "Ftp", "SSH", "PRUM", "Upnp", "UpnpNatTraversal",
                                 "ZeroConf", "HTTPAuthentication", "AnonymousLogin", "SystemLog",
                                 "Audio", "Root Password"));
  auto ssh = For(TarnSettingsEnum::kSSH);
  // Opposite values still overlap, because both policies would write the same parameter.
  EXPECT_TRUE(ssh->SettingsHasOverlap({.SSH = true}, {.SSH = false}));
}

// Table test of the single-parameter handlers: each case gives the wanted setting, what the device
// holds, the expected check status and, on a mismatch, the text the adjust must write.
TEST_F(HandlersTest, YesNoParameters) {
  struct Case {
    const char* name;
    TarnSettingsEnum kind;
    types::TarnSettings settings;
    const char* param;
    std::optional<std::string> device;  // none: the device lacks the parameter
    DeviceCheckStatus check;
    std::string written;  // by the adjust ("" = no adjust)
  };
  // The rows fix the device texts. "Yes" is neither "yes" nor "no", so a wanted Ftp=true is a
  // mismatch and gets rewritten as "yes". SystemLog=false matches "Off", and AnonymousLogin=true
  // is written as "anonymous".
  const std::vector<Case> cases = {
      {"no SSH parameter",
       TarnSettingsEnum::kSSH,
       {.SSH = true},
       "Network.SSH.Enabled",
       std::nullopt,
       DeviceCheckStatus::kDeviceSettingDeviceNotSupported,
       ""},
      {"case-sensitive",
       TarnSettingsEnum::kFtp,
       {.Ftp = true},
       "Network.FTP.Enabled",
       "Yes",
       DeviceCheckStatus::kDeviceSettingMismatchAdjust,
       "yes"},
      {"anonymous",
       TarnSettingsEnum::kAnonymousLogin,
       {.AnonymousLogin = true},
       "System.BoaProtViewer",
       "password",
       DeviceCheckStatus::kDeviceSettingMismatchAdjust,
       "anonymous"},
      {"system log off",
       TarnSettingsEnum::kSystemLog,
       {.SystemLog = false},
       "System.AccessLog",
       "Off",
       DeviceCheckStatus::kDeviceSettingMatch,
       ""},
      {"bonjour off",
       TarnSettingsEnum::kBonjour,
       {.Bonjour = false},
       "Network.Bonjour.Enabled",
       "yes",
       DeviceCheckStatus::kDeviceSettingMismatchAdjust,
       "no"},
      {"nat traversal",
       TarnSettingsEnum::kUpnpNatTraversal,
       {.UpnpNatTraversal = true},
       "Network.UPnP.NATTraversal.Enabled",
       "yes",
       DeviceCheckStatus::kDeviceSettingMatch,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> params;
    // An empty optional leaves the map empty, which makes the parameter absent instead of blank.
    if (c.device) params[c.param] = *c.device;
    auto sim = AddSim("ACCC8E000001", params);
    testing_support::LogCapture logs;
    auto h = For(c.kind);
    auto p = WithSettings(c.settings);
    auto r = h->ExecuteCheck({}, "ACCC8E000001", p);
    EXPECT_EQ(r.Status, c.check);
    // Even "not supported" carries no error text; the reason goes to the log.
    EXPECT_EQ(r.Error, "");
    // The expected message names SSH outright, so another case without a device value would need
    // its own text here.
    if (!c.device) {
      EXPECT_TRUE(
          logs.Contains(logger::LogLevel::kWarn, "Setting SSH is not applicable for ACCC8E000001"));
    }
    // Matching and unsupported cases have nothing to write and skip the adjust.
    if (!c.written.empty()) {
      auto a = h->ExecuteAdjust({}, "ACCC8E000001", p, r);
      EXPECT_EQ(a.Status, DeviceAdjustStatus::kDeviceAdjustSuccess);
      // Parameters are seeded without the "root." prefix but read back with it.
      EXPECT_EQ(sim->Param(std::string("root.") + c.param), c.written);
    }
  }
}

// One Audio flag drives a list of parameters. The blocks cover a single channel, several entries
// with gaps between them, and a device without the required entry.
TEST_F(HandlersTest, AudioList) {
  auto h = For(TarnSettingsEnum::kAudio);
  auto on = WithSettings({.Audio = true});
  {
    SCOPED_TRACE("single channel, all on");
    auto sim = AddSim("ACCC8E000001",
                      {{"AudioSource.A0.AudioSupport", "yes"}, {"Audio.A0.Enabled", "yes"}});
    EXPECT_EQ(h->ExecuteCheck({}, "ACCC8E000001", on).Status,
              DeviceCheckStatus::kDeviceSettingMatch);
    // Changes the device behind the handler's back; the next check has to read afresh to notice
    // it.
    sim->SetParam("root.Audio.A0.Enabled", "no");
    auto r = h->ExecuteCheck({}, "ACCC8E000001", on);
    EXPECT_EQ(r.Status, DeviceCheckStatus::kDeviceSettingMismatchAdjust);
    // Drops the reads of the two checks, leaving just the adjust's requests to examine.
    sim->ClearRequests();
    EXPECT_EQ(h->ExecuteAdjust({}, "ACCC8E000001", on, r).Status,
              DeviceAdjustStatus::kDeviceAdjustSuccess);
    auto updates = Updates(*sim);
    // One update, not two: AudioSupport already reads "yes", and the adjust writes only entries
    // that are wrong.
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_THAT(updates[0], ::testing::HasSubstr("Audio.A0.Enabled=yes"));
    EXPECT_EQ(sim->Param("root.Audio.A0.Enabled"), "yes");
  }
  {
    SCOPED_TRACE("duplex mode and turning off");
    // A1 and A2 are missing between A0 and A3. They are optional, so the check passes over them
    // and finds its mismatch at A3, which is "no".
    auto sim = AddSim("ACCC8E000001", {{"AudioSource.A0.AudioSupport", "yes"},
                                       {"Audio.A0.Enabled", "yes"},
                                       {"Audio.A3.Enabled", "no"},
                                       {"Audio.DuplexMode", "half"}});
    auto r = h->ExecuteCheck({}, "ACCC8E000001", on);
    EXPECT_EQ(r.Status, DeviceCheckStatus::kDeviceSettingMismatchAdjust);
    EXPECT_EQ(h->ExecuteAdjust({}, "ACCC8E000001", on, r).Status,
              DeviceAdjustStatus::kDeviceAdjustSuccess);
    EXPECT_EQ(sim->Param("root.Audio.A3.Enabled"), "yes");
    EXPECT_EQ(sim->Param("root.Audio.DuplexMode"), "full");
    auto off = WithSettings({.Audio = false});
    // The result handed in still comes from the check for "on". That does no harm, because the
    // list adjust ignores it and reads each entry again.
    EXPECT_EQ(h->ExecuteAdjust({}, "ACCC8E000001", off, r).Status,
              DeviceAdjustStatus::kDeviceAdjustSuccess);
    for (const char* n : {"AudioSource.A0.AudioSupport", "Audio.A0.Enabled", "Audio.A3.Enabled"})
      EXPECT_EQ(sim->Param(std::string("root.") + n), "no") << n;
    // The duplex mode has no "no": its text for off is "get", as "full" is its text for on.
    EXPECT_EQ(sim->Param("root.Audio.DuplexMode"), "get");
    EXPECT_FALSE(sim->Param("root.Audio.A1.Enabled")) << "absent parameters are not created";
    // AudioSupport is now "no" but still present. Presence alone decides whether audio is
    // supported, so switching audio off ends in a match.
    EXPECT_EQ(h->ExecuteCheck({}, "ACCC8E000001", off).Status,
              DeviceCheckStatus::kDeviceSettingMatch);
  }
  {
    SCOPED_TRACE("no audio support");
    // A0 is "yes", yet the missing AudioSupport entry comes first and is required, so the answer
    // is settled before A0 is read.
    auto sim = AddSim("ACCC8E000001", {{"Audio.A0.Enabled", "yes"}});
    testing_support::LogCapture logs;
    EXPECT_EQ(h->ExecuteCheck({}, "ACCC8E000001", on).Status,
              DeviceCheckStatus::kDeviceSettingDeviceNotSupported);
    // The list handler reports this at info level, whereas the single-parameter handler warns.
    EXPECT_TRUE(
        logs.Contains(logger::LogLevel::kInfo, "Setting Audio is not applicable for ACCC8E000001"));
  }
}

// Counts attempts and pauses for a read that keeps failing, a read that recovers and a write that
// keeps failing. The three parts build on each other: the fault set in the first is lifted in the
// second, and pause numbers run on.
TEST_F(HandlersTest, RetriesEachReadAndWrite) {
  auto sim = AddSim("ACCC8E000001", {{"Network.SSH.Enabled", "no"}});
  auto h = For(TarnSettingsEnum::kSSH);
  auto p = WithSettings({.SSH = true});

  // Refused on every attempt: 11 requests, a 1 s pause after each, the last error.
  sim->Refuse("/tarn-cgi/admin/param.cgi", 500, "busy");
  auto r = h->ExecuteCheck({}, "ACCC8E000001", p);
  EXPECT_EQ(r.Status, DeviceCheckStatus::kDeviceSettingCheckFailed);
  EXPECT_THAT(r.Error, ::testing::HasSubstr("status 500"));
  EXPECT_EQ(ParamRequests(*sim), 11);
  // The last failed attempt is followed by a pause too, so there are 11 pauses for 11 requests,
  // not 10.
  EXPECT_EQ(Pauses(), std::vector<std::chrono::nanoseconds>(11, std::chrono::seconds(1)));

  // Succeeds on the third attempt: three requests, two pauses.
  sim->ClearRequests();
  // Pauses are numbered across the whole test. The first part used 1 to 11, so this check pauses
  // as 12 and 13; lifting the fault during 13 lets its third request through.
  OnPause([&](int n) {
    if (n == 13) sim->ClearFaults();
  });
  r = h->ExecuteCheck({}, "ACCC8E000001", p);
  // The read finally succeeds and finds "no" where the policy wants "yes".
  EXPECT_EQ(r.Status, DeviceCheckStatus::kDeviceSettingMismatchAdjust);
  EXPECT_EQ(ParamRequests(*sim), 3);
  // 11 pauses from the first part plus 2 from this one; the successful attempt adds none.
  EXPECT_EQ(Pauses().size(), 13u);

  // A write the device answers with "# Error: " fails and is retried too.
  OnPause({});
  sim->ClearRequests();
  // The status is 200 here, so the failure shows only in the body and the write has to look at the
  // text as well as the status.
  sim->Refuse("/tarn-cgi/admin/param.cgi", 200, "# Error: Error setting 'Network.SSH.Enabled'\n");
  auto a = h->ExecuteAdjust({}, "ACCC8E000001", p, r);
  EXPECT_EQ(a.Status, DeviceAdjustStatus::kDeviceAdjustFailed);
  EXPECT_EQ(a.Error,
            "at least one parameter could not be set # Error: Error setting "
            "'Network.SSH.Enabled'\n");
  // Writes follow the same limit as reads: 11 attempts.
  EXPECT_EQ(Updates(*sim).size(), 11u);
  // The refusal answered in the device's place, so the old value stands.
  EXPECT_EQ(sim->Param("root.Network.SSH.Enabled"), "no");
}

// Shows which trouble maps to which status: no access and an unknown id are failures with a text,
// while a silent device is "not available" with an empty one.
TEST_F(HandlersTest, StatusMapping) {
  auto h = For(TarnSettingsEnum::kSSH);
  auto p = WithSettings({.SSH = true});
  struct Case {
    const char* name;
    std::function<void(types::Device&)> edit;
  };
  int n = 0;
  // Each edit spoils one condition of an otherwise reachable device. A network status that is not
  // set counts as no access, just like a disconnected one.
  for (const Case& c : std::vector<Case>{
           {"not part of the site", [](types::Device& d) { d.IsPartOfSite = false; }},
           {"unreachable",
            [](types::Device& d) { d.NetworkStatus = types::NetworkStatus::kDisconnected; }},
           {"network status unknown", [](types::Device& d) { d.NetworkStatus.reset(); }},
           {"no working credentials", [](types::Device& d) { d.CredentialsStatus = false; }},
       }) {
    SCOPED_TRACE(c.name);
    // Gives each case an id of its own, ACCC8E000011 to ACCC8E000014, so no record edited by an
    // earlier case is reused.
    const std::string id = fmt::format("ACCC8E00001{}", ++n);
    auto sim = AddSim(id, {{"Network.SSH.Enabled", "no"}}, c.edit);
    const std::string access =
        "device access is not OK, e.g. credential, connection or not part of site, " + id;
    auto r = h->ExecuteCheck({}, id, p);
    EXPECT_EQ(r.Status, DeviceCheckStatus::kDeviceSettingCheckFailed);
    EXPECT_EQ(r.Error, access);
    // The adjust tests access by itself and gives the same text as the check.
    auto a = h->ExecuteAdjust({}, id, p, r);
    EXPECT_EQ(a.Status, DeviceAdjustStatus::kDeviceAdjustFailed);
    EXPECT_EQ(a.Error, access);
    EXPECT_TRUE(sim->Requests().empty()) << "the device is never asked";
  }

  // An id without a record has its own text, distinct from the access message.
  auto unknown = h->ExecuteCheck({}, "ACCC8E0000FF", p);
  EXPECT_EQ(unknown.Status, DeviceCheckStatus::kDeviceSettingCheckFailed);
  EXPECT_EQ(unknown.Error, "unknown device ACCC8E0000FF");

  // A device that does not answer at all: "not available", without text.
  std::string url;
  {
    // The simulator handle ends with this block while the device record stays, which leaves a
    // known device that nobody answers for.
    auto gone = AddSim("ACCC8E000002", {});
    url = gone->URL();
  }
  auto r = h->ExecuteCheck({}, "ACCC8E000002", p);
  // "Not available" is kept apart from "check failed", which the access problems above give.
  EXPECT_EQ(r.Status, DeviceCheckStatus::kDeviceSettingDeviceNotAvailable);
  EXPECT_EQ(r.Error, "");
  auto a = h->ExecuteAdjust({}, "ACCC8E000002", p, r);
  EXPECT_EQ(a.Status, DeviceAdjustStatus::kDeviceAdjustDeviceNotAvailable);
  EXPECT_EQ(a.Error, "");
}

// Covers the two handlers that compare a mode instead of a yes/no value, each with match, mismatch
// and adjust, plus their special cases.
TEST_F(HandlersTest, VideoHostingAndHTTPAuthentication) {
  auto prum = For(TarnSettingsEnum::kPrumV2);
  auto quik = WithSettings({.PrumV2 = types::PRUMSetting::kQuikLink});
  {
    auto sim = AddSim("ACCC8E000001", {{"RemoteService.Enabled", "quiklink"}});
    EXPECT_EQ(prum->ExecuteCheck({}, "ACCC8E000001", quik).Status,
              DeviceCheckStatus::kDeviceSettingMatch);
    // "yes" is a valid-looking value but a different mode from "quiklink", hence a mismatch.
    sim->SetParam("root.RemoteService.Enabled", "yes");
    auto r = prum->ExecuteCheck({}, "ACCC8E000001", quik);
    EXPECT_EQ(r.Status, DeviceCheckStatus::kDeviceSettingMismatchAdjust);
    EXPECT_EQ(prum->ExecuteAdjust({}, "ACCC8E000001", quik, r).Status,
              DeviceAdjustStatus::kDeviceAdjustSuccess);
    EXPECT_EQ(sim->Param("root.RemoteService.Enabled"), "quiklink");
  }
  {
    // Without the RemoteService parameter an ordinary model is reported as not supported.
    auto sim = AddSim("ACCC8E000001", {});
    EXPECT_EQ(prum->ExecuteCheck({}, "ACCC8E000001", quik).Status,
              DeviceCheckStatus::kDeviceSettingDeviceNotSupported);
    // An exempt model is never asked, whatever the policy says.
    Put(Partial("ACCC8E000001",
                [](types::Device& d) { d.ModelName = "TARN D2110-VE Security Radar"; }));
    // Forgets the read of the check above, so an empty list proves the next check asked nothing.
    sim->ClearRequests();
    // Same device and still no parameter: only the changed model name turns "not supported" into a
    // match.
    EXPECT_EQ(prum->ExecuteCheck({}, "ACCC8E000001", quik).Status,
              DeviceCheckStatus::kDeviceSettingMatch);
    EXPECT_TRUE(sim->Requests().empty());
  }
  // The wording differs from the yes/no handlers' "unknown device" text, so the two are not
  // interchangeable.
  EXPECT_EQ(prum->ExecuteCheck({}, "ACCC8E0000FF", quik).Error,
            "Could not find device ACCC8E0000FF");

  auto auth = For(TarnSettingsEnum::kHTTPAuthentication);
  auto both = WithSettings({.HTTPAuthentication = types::HTTPAuthentication::kBasicDigest});
  auto sim = AddSim("ACCC8E000001", {{"Network.HTTP.AuthenticationPolicy", "basic_digest"}});
  EXPECT_EQ(auth->ExecuteCheck({}, "ACCC8E000001", both).Status,
            DeviceCheckStatus::kDeviceSettingMatch);
  // "basic_digest" allows digest too, but the policy wants digest alone; the comparison is for the
  // exact mode.
  auto digest = WithSettings({.HTTPAuthentication = types::HTTPAuthentication::kDigest});
  auto r = auth->ExecuteCheck({}, "ACCC8E000001", digest);
  EXPECT_EQ(r.Status, DeviceCheckStatus::kDeviceSettingMismatchAdjust);
  EXPECT_EQ(auth->ExecuteAdjust({}, "ACCC8E000001", digest, r).Status,
            DeviceAdjustStatus::kDeviceAdjustSuccess);
  EXPECT_EQ(sim->Param("root.Network.HTTP.AuthenticationPolicy"), "digest");
  // A failed read is not retried.
  sim->ClearRequests();
  sim->Refuse("/tarn-cgi/admin/param.cgi", 500, "");
  // Earlier pauses may already be on record, so the test compares with the count before the check
  // instead of with zero.
  auto before = Pauses().size();
  EXPECT_EQ(auth->ExecuteCheck({}, "ACCC8E000001", digest).Status,
            DeviceCheckStatus::kDeviceSettingCheckFailed);
  // One request and no new pause, against 11 of each for the SSH handler under the same refusal.
  EXPECT_EQ(ParamRequests(*sim), 1);
  EXPECT_EQ(Pauses().size(), before);
}

// Follows the root password on the device and in the stored record: reached as root, reached with
// another account, refused, and for an unknown id.
TEST_F(HandlersTest, RootPassword) {
  auto h = For(TarnSettingsEnum::kRootPassword);
  auto p = WithSettings({.RootPassword = "n3w-secret"});
  // No parameters are needed; the simulator's accounts are what this handler changes.
  auto sim = AddSim("ACCC8E000001", {});
  auto r = h->ExecuteCheck({}, "ACCC8E000001", p);
  EXPECT_EQ(r.Status, DeviceCheckStatus::kDeviceSettingMismatchAdjust);

  // Reached as root: the stored password follows, so later requests keep working.
  testing_support::LogCapture logs;
  EXPECT_EQ(h->ExecuteAdjust({}, "ACCC8E000001", p, r).Status,
            DeviceAdjustStatus::kDeviceAdjustSuccess);
  EXPECT_EQ(sim->Password("root"), "n3w-secret");
  // Were the record left at the old password, the next request as root would be turned away.
  EXPECT_EQ(Stored("ACCC8E000001").Password, "n3w-secret");
  EXPECT_EQ(Stored("ACCC8E000001").HasDefaultPassword, false);
  EXPECT_EQ(h->ExecuteCheck({}, "ACCC8E000001", p).Status, DeviceCheckStatus::kDeviceSettingMatch);
  EXPECT_FALSE(logs.All().find("n3w-secret") != std::string::npos) << "no password is logged";

  // Reached with another account: only the default-password flag is recomputed.
  sim->SetUser("ops", "ops-pass", {"admin", "operator", "viewer"});
  // The account is created on the simulator before the record switches to it; the other way round,
  // requests would use an account the device does not know.
  Put(Partial("ACCC8E000001", [](types::Device& d) {
    d.Username = "ops";
    d.Password = "ops-pass";
  }));
  auto dflt = WithSettings({.RootPassword = "vrmq"});
  EXPECT_EQ(h->ExecuteAdjust({}, "ACCC8E000001", dflt, r).Status,
            DeviceAdjustStatus::kDeviceAdjustSuccess);
  EXPECT_EQ(sim->Password("root"), "vrmq");
  // The record holds the password of "ops", not of root, so root's new password must not overwrite
  // it.
  EXPECT_EQ(Stored("ACCC8E000001").Password, "ops-pass");
  // The flag speaks of root's password, whichever account is used: the value just set counts as a
  // default one.
  EXPECT_EQ(Stored("ACCC8E000001").HasDefaultPassword, true);

  // A refusal keeps the record as it was.
  sim->Refuse("/tarn-cgi/pwdgrp.cgi", 500, "");
  auto refused = h->ExecuteAdjust({}, "ACCC8E000001", p, r);
  EXPECT_EQ(refused.Status, DeviceAdjustStatus::kDeviceAdjustFailed);
  // Success would have made the flag false, so its staying true shows the record is updated only
  // after the device accepts.
  EXPECT_EQ(Stored("ACCC8E000001").HasDefaultPassword, true);

  // The record is looked up first, and both adjust and check report a missing one with the same
  // text.
  auto gone = h->ExecuteAdjust({}, "ACCC8E0000FF", p, r);
  EXPECT_EQ(gone.Status, DeviceAdjustStatus::kDeviceAdjustFailed);
  EXPECT_EQ(gone.Error, "Device could not be found in the database");
  EXPECT_EQ(h->ExecuteCheck({}, "ACCC8E0000FF", p).Error,
            "Device could not be found in the database");
}

}  // namespace
}  // namespace coresettings
