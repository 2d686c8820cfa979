/*
 * Runs configuredevice::Worker against an in-memory device table and a simulated camera, then
 * checks the outcome, the camera's parameters and the captured log. A test that needs a camera
 * registers its URL under kDev, wraps a payload with Task and calls Perform; the worker finds the
 * record by the task's target ID and writes to the simulator, and Param reads the result back. A
 * LogCapture must exist before the Perform whose lines it is to hold. The payload and lookup tests
 * start no camera, since their tasks end before a device is contacted.
 */
#include "tasks/workers/configuredevice/worker.h"

#include <gtest/gtest.h>

#include <map>

#include "testing/logcapture/logcapture.h"
#include "testing/simdevice/simdevice.h"

namespace {

using types::TaskEndStatus;
using P = types::ConfigureDeviceTaskPayload;
using Color = types::ConfigureDeviceTaskPayloadTextOverlayConfigurationTextSettingColor;
using Position = types::ConfigureDeviceTaskPayloadTextOverlayConfigurationTextSettingPosition;

// The simulated camera's serial: the device's ID, which its challenges must name.
constexpr const char* kDev = "ACCC8E012345";

class FakeDevices final : public configuredevice::devicesHandler {
 public:
  // The count goes up before the search, so a miss counts too and calls == 0 proves that no lookup
  // was tried at all. A hit returns a copy, so a caller cannot change the table through it.
  std::optional<types::DeviceWithModel> GetDeviceWithModel(const std::string& id) override {
    ++calls;
    auto it = devices.find(id);
    if (it == devices.end()) return std::nullopt;
    return it->second;
  }
  // Passing nullopt as the url stores a device that exists but has no address, which is a
  // different case from an unknown ID. Adding the same ID again replaces the record.
  void Add(const std::string& id, std::optional<std::string> url) {
    types::DeviceWithModel d;
    d.DeviceID = id;
    d.PresentationURL = std::move(url);
    d.Username = "root";
    d.Password = "pass";
    devices[id] = d;
  }
  std::map<std::string, types::DeviceWithModel> devices;
  int calls = 0;
};

// A simulated camera of the older parameter interface, with the parameters the settings write.
std::unique_ptr<simdevice::SimDevice> Camera(const std::string& shortName = "TARN Q1615 Mk III") {
  auto d = simdevice::SimDevice::Start();
  // EXPECT_TRUE is used because ASSERT_TRUE can only return from a void function. The null return
  // below passes the failure on, so callers must assert the pointer before using it.
  EXPECT_TRUE(d);
  if (!d) return nullptr;
  auto dev = std::move(*d);
  dev->SetParamNamesAsRequested(true);
  simdevice::ProductInfo info;
  info.ProdShortName = shortName;
  dev->SetProductInfo(info);
  // The names are listed without their "root." prefix, which the loop puts in front; Param does
  // the same when reading. The values start empty, "no" or "None", so a later match with a
  // configured value shows that the worker wrote it.
  for (const auto& [name, value] :
       std::map<std::string, std::string>{{"Properties.Firmware.Version", "8.40.1"},
                                          {"Time.SyncSource", "None"},
                                          {"Time.ObtainFromDHCP", "no"},
                                          {"Time.NTP.Server", ""},
                                          {"Time.DST.Enabled", "no"},
                                          {"Time.POSIXTimeZone", ""},
                                          {"Image.I0.Text.TextEnabled", "no"},
                                          {"Image.I0.Text.String", ""},
                                          {"Image.I0.Text.BGColor", ""},
                                          {"Image.I0.Text.Color", ""},
                                          {"Image.I0.Text.Position", ""}}) {
    dev->SetParam("root." + name, value);
  }
  return dev;
}

std::string Param(const simdevice::SimDevice& dev, const std::string& name) {
  // The placeholder keeps an absent parameter apart from one that is present but empty, which
  // matters where a test expects "".
  return dev.Param("root." + name).value_or("<missing>");
}

types::DispatchedTask<P> Task(P p, std::string target = kDev) {
  return {types::UUID{}, std::move(target), std::move(p)};
}

P Overlay(std::string text, std::optional<std::string> color = {},
          std::optional<std::string> position = {}) {
  P p;
  p.TextOverlay = types::ConfigureDeviceTaskPayloadTextOverlayConfiguration{std::move(text), {}};
  // TextSetting stays unset unless a color or position is given, so Overlay("Gate 4") yields an
  // overlay with text alone. The strings are wrapped unchecked, which lets the tests pass in
  // values such as "pink".
  if (color || position) {
    p.TextOverlay->TextSetting.emplace();
    if (color) p.TextOverlay->TextSetting->TextColor = Color(*color);
    if (position) p.TextOverlay->TextSetting->Position = Position(*position);
  }
  return p;
}

// Payload violations: failed with the check's text, no device looked up.
TEST(ConfigureDevice, PayloadChecksFailBeforeAnyCall) {
  P both;
  both.NTP.emplace();
  // Two options at once and, in the next payload, an NTP block with none: both sides of the rule
  // that exactly one must be chosen.
  both.NTP->Disable = true;
  both.NTP->Dynamic = true;
  P none;
  none.NTP.emplace();
  const std::pair<P, std::string> cases[] = {
      {P{}, "payload has no configuration defined"},
      {both, "ntp does not contain exactly 1 option"},
      {none, "ntp does not contain exactly 1 option"},
      {Overlay(""), "overlay text cannot be empty"},
      {Overlay("x", "pink"), "invalid text color value"},
      {Overlay("x", {}, "middle"), "invalid overlay position value"},
  };
  for (const auto& [payload, text] : cases) {
    SCOPED_TRACE(text);
    // A new table and log capture per case keep the call count and the error lines of one payload
    // from satisfying the checks of the next.
    auto devices = std::make_shared<FakeDevices>();
    testing_support::LogCapture log;
    EXPECT_EQ(configuredevice::Worker(devices).Perform(Task(payload)), TaskEndStatus::kFailed);
    EXPECT_EQ(devices->calls, 0);
    EXPECT_TRUE(log.Contains(logger::LogLevel::kError,
                             "[configureDevice] task=\"00000000-0000-0000-0000-000000000000\", "
                             "target=\"" +
                                 std::string(kDev) + "\", " + text));
  }
}

TEST(ConfigureDevice, LookupFailures) {
  auto devices = std::make_shared<FakeDevices>();
  devices->Add("NOURL", std::nullopt);
  devices->Add("BADURL", "not a url");
  P p;
  // The payload is valid on purpose, so the task gets past the payload checks and fails on the
  // device record instead.
  p.TimeZone = types::ConfigureDeviceTaskPayloadTimeZoneConfiguration{"Europe/Berlin"};
  const std::pair<std::string, std::string> cases[] = {
      {"MISSING", "device not found (id=\"MISSING\")"},
      {"NOURL", "presentationURL was nil for device \"NOURL\""},
      {"BADURL", "not a url"},
  };
  for (const auto& [id, text] : cases) {
    testing_support::LogCapture log;
    EXPECT_EQ(configuredevice::Worker(devices).Perform(Task(p, id)), TaskEndStatus::kFailed);
    EXPECT_TRUE(log.Contains(logger::LogLevel::kError, text)) << log.All();
  }
}

TEST(ConfigureDevice, AppliesTimeZoneNTPAndOverlay) {
  auto dev = Camera();
  ASSERT_TRUE(dev);
  auto devices = std::make_shared<FakeDevices>();
  devices->Add(kDev, dev->URL());
  P p = Overlay("Gate 4", "white", "topRight");
  p.TimeZone = types::ConfigureDeviceTaskPayloadTimeZoneConfiguration{"Europe/Berlin"};
  p.NTP.emplace();
  p.NTP->Static = types::ConfigureDeviceTaskPayloadNTPConfigurationStatic{{"ntp1.example"}};
  testing_support::LogCapture log;
  EXPECT_EQ(configuredevice::Worker(devices).Perform(Task(p)), TaskEndStatus::kDone) << log.All();
  // The payload carries a zone name but the camera stores a POSIX rule: one hour ahead of UTC,
  // summer time from the last Sunday of March to the last Sunday of October, ending at 03:00.
  EXPECT_EQ(Param(*dev, "Time.POSIXTimeZone"), "CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(Param(*dev, "Time.SyncSource"), "NTP");
  EXPECT_EQ(Param(*dev, "Time.NTP.Server"), "ntp1.example");
  EXPECT_EQ(Param(*dev, "Image.I0.Text.String"), "Gate 4");
  // Checks every request the camera received, not just the writes. A request without the header
  // makes at() throw, which also fails the test.
  for (const auto& r : dev->Requests()) EXPECT_EQ(r.headers.at("tarn-orig-sw"), "true") << r.target;
}

TEST(ConfigureDevice, UnsupportedDeviceIsLeftAlone) {
  // Only the product's short name differs from the default camera; the firmware version and
  // parameters are the same, so the name is what leads to the unsupported outcome.
  auto dev = Camera("TARN A1601");
  ASSERT_TRUE(dev);
  auto devices = std::make_shared<FakeDevices>();
  devices->Add(kDev, dev->URL());
  P p;
  p.TimeZone = types::ConfigureDeviceTaskPayloadTimeZoneConfiguration{"Europe/Berlin"};
  testing_support::LogCapture log;
  EXPECT_EQ(configuredevice::Worker(devices).Perform(Task(p)), TaskEndStatus::kUnsupported);
  EXPECT_EQ(Param(*dev, "Time.POSIXTimeZone"), "");
  // Unsupported is an outcome of its own and must not leave an error line, unlike kFailed.
  EXPECT_TRUE(log.Messages(logger::LogLevel::kError).empty());
}

TEST(ConfigureDevice, FailuresAreCollected) {
  auto dev = Camera();
  ASSERT_TRUE(dev);
  auto devices = std::make_shared<FakeDevices>();
  devices->Add(kDev, dev->URL());
  P p = Overlay("Still set");
  // Two of the three settings are made to fail: a zone that does not exist and a static NTP list
  // with two servers. The overlay is valid and must be written despite them.
  p.TimeZone = types::ConfigureDeviceTaskPayloadTimeZoneConfiguration{"Mars/Olympus_Mons"};
  p.NTP.emplace();
  p.NTP->Static =
      types::ConfigureDeviceTaskPayloadNTPConfigurationStatic{{"a.example", "b.example"}};
  testing_support::LogCapture log;
  EXPECT_EQ(configuredevice::Worker(devices).Perform(Task(p)), TaskEndStatus::kFailed);
  const auto errs = log.Messages(logger::LogLevel::kError);
  // Both failures share one log line, with the count first and each setting's error after it. The
  // count runs straight into "error(s)" without a space, and the search below matches that text
  // exactly.
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_NE(errs[0].find("could not apply device configuration, 2error(s) occurred, "),
            std::string::npos)
      << errs[0];
  EXPECT_NE(errs[0].find(", set time zone: "), std::string::npos);
  EXPECT_NE(errs[0].find(", set NTP mode: "), std::string::npos);
  // The settings that worked stay applied.
  EXPECT_EQ(Param(*dev, "Time.NTP.Server"), "a.example");
  EXPECT_EQ(Param(*dev, "Image.I0.Text.String"), "Still set");
}

}  // namespace
