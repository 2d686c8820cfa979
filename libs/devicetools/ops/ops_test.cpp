/*
 * Drives the time server, time zone, text overlay and snapshot operations over HTTP against a
 * simulated device, then reads back its parameters, its state and the requests it recorded.
 * Product name and OS version go into the device before a client connects, because creating the
 * client detects them, and they decide whether an operation is supported and which API kind
 * carries it. Where an operation has both a JSON and a parameter CGI form, tests also check that
 * the other form stayed unused. A refusal planted before the client exists makes creation fail;
 * one planted afterwards hits the operation.
 */
#include "devicetools/ops/ops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "devicetools/errors/errors.h"
#include "devicetools/ops/images_test.h"
#include "httpclient/devicelimits.h"
#include "testing/loopback/peer.h"
#include "testing/simdevice/simdevice.h"

namespace devicetools::ops {
namespace {

using errkind::IsKind;
using nlohmann::json;

// Requests to this path tell the two overlay forms apart: the JSON form must post here, and the
// parameter CGI form must leave it untouched.
constexpr const char* kOverlayCGI = "/tarn-cgi/dynamicoverlay/dynamicoverlay.cgi";

// A simulated device of a category (by its short product name) and OS version, with the
// parameters the operations write.
std::unique_ptr<simdevice::SimDevice> Device(const std::string& short_name,
                                             const std::string& version) {
  auto d = simdevice::SimDevice::Start();
  EXPECT_TRUE(d) << d.error().Message();
  if (!d) return nullptr;
  auto dev = std::move(*d);
  dev->SetParamNamesAsRequested(true);
  simdevice::ProductInfo p;
  p.ProdShortName = short_name;
  dev->SetProductInfo(p);
  // The starting values of the writable parameters are off or empty, so a different value found
  // later was written by an operation, and an unchanged one shows that the parameter form was not
  // used.
  for (const auto& [name, value] :
       std::map<std::string, std::string>{{"Properties.Firmware.Version", version},
                                          {"Time.SyncSource", "None"},
                                          {"Time.ObtainFromDHCP", "no"},
                                          {"Time.NTP.Server", ""},
                                          {"Time.DST.Enabled", "no"},
                                          {"Time.POSIXTimeZone", ""},
                                          {"Image.I0.Text.TextEnabled", "no"},
                                          {"Image.I0.Text.String", ""},
                                          {"Image.I0.Text.BGColor", ""},
                                          {"Image.I0.Text.Color", ""},
                                          {"Image.I0.Text.Position", ""},
                                          {"Properties.Image.Format", "jpeg,mjpeg"},
                                          {"Properties.Image.Resolution", "1920x1080,160x90"}}) {
    // The device stores names with the root prefix, while the operations send them without it, as
    // in Time.NTP.Server=a.example.
    dev->SetParam("root." + name, value);
  }
  return dev;
}

// A failed creation is recorded with EXPECT, since ASSERT needs a function that returns void; the
// caller then goes on with a default Client.
Client Connect(const simdevice::SimDevice& dev) {
  auto c = NewClient({}, "root", "pass", dev.URL());
  EXPECT_TRUE(c) << c.error().Message();
  return c ? *c : Client{};
}

// The placeholder keeps a parameter that the device lacks apart from one that is set to an empty
// string.
std::string Param(const simdevice::SimDevice& dev, const std::string& name) {
  return dev.Param("root." + name).value_or("<missing>");
}

// Looks at the latest request only, so it belongs directly after the operation under test. Without
// a request, or with a body that has no params member, the result is a JSON null, which equals
// none of the expected objects.
json LastParams(const simdevice::SimDevice& dev, const std::string& path) {
  auto seen = dev.RequestsTo(path);
  if (seen.empty()) return nullptr;
  return json::parse(seen.back().body)["params"];
}

// Param CGI: an older camera; JSON API: a current one.
const char* const kCamera = "TARN Q1615 Mk III";
// Both versions are above 6.50.0, from which the support table accepts a camera, so switching
// between them changes the API kind and not whether an operation is supported.
const char* const kParamVersion = "8.40.1";
const char* const kJSONVersion = "10.12.100";

// Support is decided by category and version together. Each row builds its own device and client,
// because the detected values are fixed in the client when it is created.
TEST(OpsClientTest, SupportTableByCategoryAndVersion) {
  struct Case {
    std::string short_name, version;
    bool ntp, zone, overlay, reserved;
  };
  // The rows sit on the version limits: a camera gains everything between 6.49.9 and 6.50.0, while
  // a C device has the time zone at 9.30.0 but NTP only by 9.80.0. The A device and the name
  // without the TARN prefix stay unsupported even at 11.0.0, so a new version cannot make up for
  // the category.
  const Case cases[] = {
      {kCamera, "10.12.100", true, true, true, true},
      {kCamera, "9.80.0", true, true, true, true},
      {kCamera, "6.50.0", true, true, true, true},
      {kCamera, "6.49.9", false, false, false, false},
      {"TARN C1310-E", "9.80.0", true, true, false, false},
      {"TARN C1310-E", "9.30.0", false, true, false, false},
      {"TARN D2110", "11.0.0", true, true, false, false},
      {"TARN I8016", "9.79.0", false, true, false, false},
      {"TARN A1601", "11.0.0", false, false, false, false},
      {"OTHER X", "11.0.0", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.short_name + " " + c.version);
    auto dev = Device(c.short_name, c.version);
    Client client = Connect(*dev);
    // This holds for the unsupported rows too: detection asks only for a reported brand, and an
    // unknown category is not a failure.
    EXPECT_TRUE(client.APISupport.Zemra);
    EXPECT_EQ(client.IsSupported({kOperationNTP}), c.ntp);
    EXPECT_EQ(client.IsSupported({kOperationTimeZone}), c.zone);
    EXPECT_EQ(client.IsSupported({kOperationTextOverlay}), c.overlay);
    EXPECT_EQ(client.IsSupported({kOperationReserved}), c.reserved);
    // A list counts as supported only when each of its operations is, so one missing operation
    // turns the answer to false.
    EXPECT_EQ(client.IsSupported({kOperationNTP, kOperationTimeZone, kOperationTextOverlay}),
              c.ntp && c.zone && c.overlay);
    // An empty list asks for nothing and is therefore supported, whereas a number that is no known
    // operation is not.
    EXPECT_TRUE(client.IsSupported({}));
    EXPECT_FALSE(client.IsSupported({static_cast<Operation>(9)}));
  }
}

TEST(OpsClientTest, ClientCreationFailures) {
  // The address already fails to parse, so this case needs no device.
  auto bad = NewClient({}, "root", "pass", "::not a url");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(IsKind(bad.error(), errkind::ErrInvalidArgument));
  EXPECT_THAT(bad.error().Message(), ::testing::StartsWith("invalid argument, parse "));

  auto dev = Device(kCamera, kJSONVersion);
  // These two paths serve all three brand lookups. A 404 from them means that the API is absent
  // and is not collected as a failure, so creation reports an unsupported device instead of an
  // HTTP error.
  dev->Refuse("/tarn-cgi/prod_brand_info/getbrand.cgi", 404);
  dev->Refuse("/tarn-cgi/basicdeviceinfo.cgi", 404);
  auto none = NewClient({}, "root", "pass", dev->URL());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "device not supported");
  EXPECT_TRUE(IsKind(none.error(), errkind::ErrDeviceNotSupported));

  dev->ClearFaults();
  // Wrong credentials, unlike a missing CGI, are collected from each brand lookup. The three
  // lookups fail alike, which gives the three joined lines in the message below.
  auto refused = NewClient({}, "root", "wrong", dev->URL());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsKind(refused.error(), errkind::ErrOpUnexpectedResponse));
  EXPECT_FALSE(IsKind(refused.error(), errkind::ErrUnexpectedResponse));
  EXPECT_EQ(refused.error().Message(),
            "unexpected response, invalid credentials\ninvalid credentials\ninvalid credentials");

  // Every request carries the origin header.
  for (const auto& r : dev->Requests()) EXPECT_EQ(r.headers.at("tarn-orig-sw"), "true");
}

// The clients that NewClient makes have no time-out of their own: the device limits end the
// detection against a device that never answers.
TEST(OpsClientTest, DeviceThatNeverAnswersFailsCreation) {
  using std::chrono::milliseconds;
  // The limits must be in place before NewClient runs, and the object needs a name: an unnamed
  // temporary would be destroyed at the end of this statement.
  const http::client::ScopedProcessDeviceLimits scoped(
      {.connect_timeout = milliseconds(300), .timeout = milliseconds(500)});
  auto silent = testing_support::StallingPeer::Start();
  ASSERT_TRUE(silent);
  auto c = NewClient({}, "root", "pass", (*silent)->URL());
  ASSERT_FALSE(c);
  // The expired limit is reported under the operations' own error kind, with the unreachable cause
  // kept in the text.
  EXPECT_TRUE(IsKind(c.error(), errkind::ErrOpUnexpectedResponse)) << c.error().Message();
  EXPECT_THAT(c.error().Message(), ::testing::StartsWith("unexpected response, unreachable, "));
}

TEST(OpsNTPTest, JSONAPI) {
  auto dev = Device(kCamera, kJSONVersion);
  Client c = Connect(*dev);
  struct Case {
    NTPMode mode;
    json params;
  };
  // The mode's fields are off, DHCP and servers, in falling priority: off drops the other two from
  // the request, and DHCP drops the server list. Comparing whole objects also proves that the
  // dropped keys are absent.
  const Case cases[] = {
      {{true, false, {}}, {{"enabled", false}, {"NTSEnabled", false}}},
      {{true, true, {"a"}}, {{"enabled", false}, {"NTSEnabled", false}}},
      {{false, true, {"a"}}, {{"enabled", true}, {"NTSEnabled", false}, {"serversSource", "DHCP"}}},
      {{false, false, {"a", "b"}},
       {{"enabled", true},
        {"NTSEnabled", false},
        {"serversSource", "static"},
        {"staticServers", {"a", "b"}}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(FormatNTPMode(tc.mode));
    ASSERT_TRUE(c.SetNTP({}, tc.mode));
    EXPECT_EQ(LastParams(*dev, "/tarn-cgi/ntp.cgi"), tc.params);
  }
  // A mode that is neither off nor DHCP and names no server has nothing to set, so it is an
  // invalid argument.
  auto empty = c.SetNTP({}, NTPMode{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "invalid argument");
  // The device's refusal comes back as the call's error.
  dev->Refuse("/tarn-cgi/ntp.cgi", 200, R"({"error":{"code":2003,"message":"bad"}})");
  // The refusal arrives with HTTP status 200, so only the error object in the body reveals it;
  // checking the status alone would report success.
  EXPECT_EQ(c.SetNTP({}, {true, false, {}}).error().Message(),
            "response code: 2003, message: \"bad\"");
  EXPECT_EQ(Param(*dev, "Time.SyncSource"), "None");  // the parameter CGI is not used
}

// The same modes expressed as parameters. The steps share one device, so each starts from the
// values that the previous one left behind.
TEST(OpsNTPTest, ParameterCGI) {
  auto dev = Device(kCamera, kParamVersion);
  Client c = Connect(*dev);
  ASSERT_TRUE(c.SetNTP({}, {false, true, {}}));
  EXPECT_EQ(Param(*dev, "Time.SyncSource"), "NTP");
  EXPECT_EQ(Param(*dev, "Time.ObtainFromDHCP"), "yes");
  ASSERT_TRUE(c.SetNTP({}, {true, true, {}}));
  EXPECT_EQ(Param(*dev, "Time.SyncSource"), "None");
  // ObtainFromDHCP was yes after the first step, so the no expected here shows that it has been
  // written since and did not just keep its starting value.
  ASSERT_TRUE(c.SetNTP({}, {false, false, {"ntp1.example"}}));
  EXPECT_EQ(Param(*dev, "Time.SyncSource"), "NTP");
  EXPECT_EQ(Param(*dev, "Time.ObtainFromDHCP"), "no");
  EXPECT_EQ(Param(*dev, "Time.NTP.Server"), "ntp1.example");
  EXPECT_TRUE(dev->RequestsTo("/tarn-cgi/ntp.cgi").empty());

  // One server is all the device takes: the first is set, the others reported.
  auto more = c.SetNTP({}, {false, false, {"a.example", "b.example", "c.example"}});
  // An error here does not mean that nothing changed: the first server is already active on the
  // device, and the message lists just the ones left over.
  ASSERT_FALSE(more);
  EXPECT_TRUE(IsKind(more.error(), errkind::ErrExtraNTPServersNotSet));
  EXPECT_EQ(more.error().Message(), "extra NTP servers not set, b.example, c.example");
  EXPECT_EQ(Param(*dev, "Time.NTP.Server"), "a.example");
  // All settings travel in one update request. The target is compared as text, so the order of the
  // names counts: they are sorted by byte value, which puts the capital T of Time before the small
  // a of action.
  EXPECT_EQ(dev->RequestsTo("/tarn-cgi/param.cgi").back().target,
            "/tarn-cgi/param.cgi?Time.NTP.Server=a.example&Time.ObtainFromDHCP=no&"
            "Time.SyncSource=NTP&action=update");

  // This form puts the rejected mode into the message, while the JSON form above reports the bare
  // kind.
  auto empty = c.SetNTP({}, NTPMode{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "invalid argument, {false false []}");
}

// The version is recent enough for a camera to use the JSON forms, so the refusals come from the
// category alone. Each operation has to report the same kind, even the call that merely switches
// NTP off.
TEST(OpsNTPTest, UnsupportedDevice) {
  auto dev = Device("TARN A1601", kJSONVersion);
  Client c = Connect(*dev);
  auto r = c.SetNTP({}, {true, false, {}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsKind(r.error(), errkind::ErrDeviceNotSupported));
  EXPECT_FALSE(c.SetTimeZone({}, "Etc/UTC"));
  EXPECT_TRUE(IsKind(c.SetTimeZone({}, "Etc/UTC").error(), errkind::ErrDeviceNotSupported));
  EXPECT_TRUE(IsKind(
      c.SetTextOverlay({}, "x", kColorDefault, kColorDefault, kColorDefault, kPositionDefault, 0)
          .error(),
      errkind::ErrDeviceNotSupported));
  EXPECT_TRUE(IsKind(c.GetSnapshot({}, 80, 60).error(), errkind::ErrDeviceNotSupported));
}

TEST(OpsTimeZoneTest, BothKindsAcceptOnlyTheTable) {
  // For the time zone, 9.30.0 already selects the JSON API, while 8.40.1 still goes through the
  // parameter CGI.
  auto json_dev = Device(kCamera, "9.30.0");
  auto param_dev = Device(kCamera, kParamVersion);
  Client jc = Connect(*json_dev), pc = Connect(*param_dev);

  ASSERT_TRUE(jc.SetTimeZone({}, "Etc/UTC"));
  EXPECT_EQ(json_dev->TimeZone(), "Etc/UTC");
  ASSERT_TRUE(jc.SetTimeZone({}, "America/St_Johns"));
  EXPECT_EQ(json_dev->TimeZone(), "America/St_Johns");
  // The JSON form hands over the zone name itself, so the POSIX parameter keeps its empty start
  // value.
  EXPECT_EQ(Param(*json_dev, "Time.POSIXTimeZone"), "");

  ASSERT_TRUE(pc.SetTimeZone({}, "Europe/Berlin"));
  // The parameter form translates the name into a POSIX rule. Offsets there count westwards, so
  // CET-1 is one hour ahead of UTC; the two M parts give the start and end of summer time, and DST
  // is enabled along with them.
  EXPECT_EQ(Param(*param_dev, "Time.POSIXTimeZone"), "CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(Param(*param_dev, "Time.DST.Enabled"), "yes");
  ASSERT_TRUE(pc.SetTimeZone({}, "Pacific/Chatham"));
  EXPECT_EQ(Param(*param_dev, "Time.POSIXTimeZone"),
            "<+1245>-12:45<+1345>,M9.5.0/2:45,M4.1.0/3:45");
  EXPECT_TRUE(param_dev->RequestsTo("/tarn-cgi/time.cgi").empty());

  // Names must match the table exactly: Europe/Stockholm is a real zone but not in the table, and
  // UTC is no short form of Etc/UTC. The JSON client refuses them as well, although it would send
  // the name and needs no rule.
  for (Client* c : {&jc, &pc}) {
    for (const char* zone : {"Europe/Stockholm", "UTC", ""}) {
      auto r = c->SetTimeZone({}, zone);
      ASSERT_FALSE(r) << zone;
      EXPECT_EQ(r.error().Message(), fmt::format("invalid argument, {}", zone));
      EXPECT_TRUE(IsKind(r.error(), errkind::ErrInvalidArgument));
    }
  }
  EXPECT_TRUE(IsKnownZone("Etc/UTC"));
  EXPECT_TRUE(IsKnownZone("Africa/Abidjan"));
  EXPECT_TRUE(IsKnownZone("Pacific/Tarawa"));
}

TEST(OpsTextOverlayTest, JSONAPIUpdatesTheLowestOverlayOfCameraOne) {
  auto dev = Device(kCamera, "9.80.0");
  dev->SetParam("root.Properties.DynamicOverlay.DynamicOverlay", "yes");
  // Entries are camera, identity and text. Identity 0 is the lowest of all but belongs to camera
  // 2, and identity 3 is listed before 1, so neither the overall minimum nor the first entry of
  // camera 1 gives the right answer.
  dev->SetTextOverlays({{1, 3, "three"}, {1, 1, "one"}, {2, 0, "zero"}});
  Client c = Connect(*dev);
  struct Case {
    int font_size;
    int sent;
  };
  // An update sends sizes from 1 to 200 as they are and replaces others with 48: 0 and 300 both
  // become 48, while the limits 1 and 200 pass unchanged.
  for (const Case& tc : {Case{0, 48}, Case{300, 48}, Case{1, 1}, Case{200, 200}}) {
    ASSERT_TRUE(c.SetTextOverlay({}, "Gate 4", kColorWhite, kColorSemiTransparent, kColorBlack,
                                 kPositionBottomRight, tc.font_size));
    EXPECT_EQ(LastParams(*dev, kOverlayCGI), json({{"identity", 1},
                                                   {"text", "Gate 4"},
                                                   {"textColor", "white"},
                                                   {"textBGColor", "semiTransparent"},
                                                   {"textOLColor", "black"},
                                                   {"position", "bottomRight"},
                                                   {"fontSize", tc.sent}}))
        << tc.font_size;
  }
  // The list keeps the order it was set in, so index 1 is the overlay with identity 1, and index 0
  // must still hold its old text.
  auto overlays = dev->TextOverlays();
  EXPECT_EQ(overlays[1].text, "Gate 4");
  EXPECT_EQ(overlays[0].text, "three");
  EXPECT_EQ(Param(*dev, "Image.I0.Text.String"), "");

  // Values outside the tables are left out; an empty text is still sent.
  ASSERT_TRUE(c.SetTextOverlay({}, "", static_cast<TextOverlayColor>(9), kColorDefault,
                               kColorDefault, static_cast<TextOverlayPosition>(-1), 20));
  // The default colour depends on its role: semiTransparent for the background and transparent for
  // the outline. The absent textColor and position are checked by comparing the whole object.
  EXPECT_EQ(LastParams(*dev, kOverlayCGI), json({{"identity", 1},
                                                 {"text", ""},
                                                 {"textBGColor", "semiTransparent"},
                                                 {"textOLColor", "transparent"},
                                                 {"fontSize", 20}}));
}

TEST(OpsTextOverlayTest, JSONAPIAddsAnOverlayWhenCameraOneHasNone) {
  auto dev = Device(kCamera, kJSONVersion);
  dev->SetParam("root.Properties.DynamicOverlay.DynamicOverlay", "yes");
  // The one existing overlay belongs to camera 2, so there is nothing to update, and the request
  // names a camera instead of an identity.
  dev->SetTextOverlays({{2, 0, "zero"}});
  Client c = Connect(*dev);
  ASSERT_TRUE(c.SetTextOverlay({}, "Lobby", kColorDefault, kColorDefault, kColorDefault,
                               kPositionDefault, 0));
  // With font size 0 the key is left out when adding, whereas an update would send 48.
  EXPECT_EQ(LastParams(*dev, kOverlayCGI), json({{"camera", 1},
                                                 {"text", "Lobby"},
                                                 {"textColor", "black"},
                                                 {"textBGColor", "semiTransparent"},
                                                 {"textOLColor", "transparent"},
                                                 {"position", "topLeft"}}));
  ASSERT_EQ(dev->TextOverlays().size(), 2u);

  // Clearing the list matters: the overlay added above now belongs to camera 1, so a second call
  // would update it instead of adding one.
  dev->SetTextOverlays({});
  ASSERT_TRUE(c.SetTextOverlay({}, "Big", kColorRed, kColorRed, kColorRed, kPositionTopRight, 300));
  // Adding passes 300 through unchanged, although an update replaces the same value with 48.
  EXPECT_EQ(LastParams(*dev, kOverlayCGI)["fontSize"], 300);
  EXPECT_EQ(LastParams(*dev, kOverlayCGI)["camera"], 1);

  // A failed list is the operation's error.
  dev->Refuse(kOverlayCGI, 404);
  auto r =
      c.SetTextOverlay({}, "x", kColorDefault, kColorDefault, kColorDefault, kPositionDefault, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unexpected response, 404");
}

TEST(OpsTextOverlayTest, ParameterCGIWithoutTheDynamicOverlayCGI) {
  struct Case {
    std::string version;
    std::optional<std::string> dynamic_overlay;
  };
  // The JSON form needs both a recent version and the property set to yes. The first two rows fail
  // on the property, the last one on the version, and all fall back to the parameters.
  const Case cases[] = {{"9.80.0", "no"}, {"9.80.0", std::nullopt}, {kParamVersion, "yes"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.version + " " + tc.dynamic_overlay.value_or("missing"));
    auto dev = Device(kCamera, tc.version);
    if (tc.dynamic_overlay) {
      dev->SetParam("root.Properties.DynamicOverlay.DynamicOverlay", *tc.dynamic_overlay);
    }
    Client c = Connect(*dev);
    ASSERT_TRUE(c.SetTextOverlay({}, "Dock B", kColorBlack, kColorTransparent, kColorWhite,
                                 kPositionBottomLeft, 30));
    EXPECT_EQ(Param(*dev, "Image.I0.Text.TextEnabled"), "yes");
    EXPECT_EQ(Param(*dev, "Image.I0.Text.String"), "Dock B");
    EXPECT_EQ(Param(*dev, "Image.I0.Text.Color"), "black");
    EXPECT_EQ(Param(*dev, "Image.I0.Text.BGColor"), "transparent");
    // The parameter knows only top and bottom, so the left or right part of the position is lost.
    EXPECT_EQ(Param(*dev, "Image.I0.Text.Position"), "bottom");
    EXPECT_TRUE(dev->RequestsTo(kOverlayCGI).empty());

    // An empty text switches the overlay off here, while the JSON form sends it as a text. The
    // defaults differ as well: white on black instead of black on semiTransparent.
    ASSERT_TRUE(
        c.SetTextOverlay({}, "", kColorDefault, kColorDefault, kColorDefault, kPositionDefault, 0));
    EXPECT_EQ(Param(*dev, "Image.I0.Text.TextEnabled"), "no");
    EXPECT_EQ(Param(*dev, "Image.I0.Text.Color"), "white");
    EXPECT_EQ(Param(*dev, "Image.I0.Text.BGColor"), "black");
    EXPECT_EQ(Param(*dev, "Image.I0.Text.Position"), "top");
  }
}

// Quadrants red, green / blue, white, encoded as the device would serve them.
std::string QuadrantJPEG(int w, int h) { return EncodeJPEG(Quadrants(w, h), 90).value(); }

// Samples the centre of each quadrant, away from the borders where compression and scaling mix the
// colours. For 80x60 these are (20,15), (60,15), (20,45) and (60,45); a tolerance of 40 per
// channel absorbs the loss.
void ExpectQuadrants(const Image& img) {
  const int w = img.Width, h = img.Height;
  struct Spot {
    int x, y, r, g, b;
  };
  for (const Spot& s :
       {Spot{w / 4, h / 4, 255, 0, 0}, Spot{3 * w / 4, h / 4, 0, 255, 0},
        Spot{w / 4, 3 * h / 4, 0, 0, 255}, Spot{3 * w / 4, 3 * h / 4, 255, 255, 255}}) {
    const uint8_t* p = img.At(s.x, s.y);
    EXPECT_NEAR(p[0], s.r, 40) << s.x << "," << s.y;
    EXPECT_NEAR(p[1], s.g, 40) << s.x << "," << s.y;
    EXPECT_NEAR(p[2], s.b, 40) << s.x << "," << s.y;
  }
}

TEST(OpsSnapshotTest, NearestListedResolutionScaledTo80x60) {
  auto dev = Device(kCamera, kParamVersion);
  dev->SetImage("160x90", QuadrantJPEG(160, 90));
  dev->SetImage("1920x1080", QuadrantJPEG(1920, 1080));
  Client c = Connect(*dev);
  auto img = c.GetSnapshot({}, 80, 60);
  ASSERT_TRUE(img) << img.error().Message();
  // The wanted 80x60 has 4800 pixels; 160x90 has 14400 and 1920x1080 has 2073600, so the smaller
  // one is nearer although it is listed second.
  EXPECT_EQ(dev->RequestsTo("/tarn-cgi/jpg/image.cgi").back().target,
            "/tarn-cgi/jpg/image.cgi?resolution=160x90");
  EXPECT_EQ(img->Width, 80);
  EXPECT_EQ(img->Height, 60);
  // Four bytes per pixel, of which the quadrant check reads the first three as red, green and
  // blue.
  ASSERT_EQ(img->Pix.size(), 80u * 60u * 4u);
  ExpectQuadrants(*img);

  // The thumbnail as the inspection stores it decodes to the same size and content.
  auto thumb = EncodeJPEG(*img, 25);
  ASSERT_TRUE(thumb);
  auto back = DecodeJPEG(*thumb);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Width, 80);
  EXPECT_EQ(back->Height, 60);
  ExpectQuadrants(*back);

  // Only a large image: decoded at a reduced scale, then resized.
  dev->SetParam("root.Properties.Image.Resolution", "1920x1080");
  // The same client sees the changed list, because a snapshot reads the resolutions anew and does
  // not keep them from creation.
  img = c.GetSnapshot({}, 80, 60);
  ASSERT_TRUE(img) << img.error().Message();
  EXPECT_EQ(dev->RequestsTo("/tarn-cgi/jpg/image.cgi").back().target,
            "/tarn-cgi/jpg/image.cgi?resolution=1920x1080");
  EXPECT_EQ(img->Width, 80);
  EXPECT_EQ(img->Height, 60);
  ExpectQuadrants(*img);
}

TEST(OpsSnapshotTest, ListedSizeIsReturnedUnscaled) {
  auto dev = Device(kCamera, kJSONVersion);
  const std::string jpeg = QuadrantJPEG(80, 60);
  // The exact size stands in the middle of the list, so picking the first or the last entry would
  // fail.
  dev->SetParam("root.Properties.Image.Resolution", "1920x1080,80x60,160x90");
  dev->SetImage("80x60", jpeg);
  Client c = Connect(*dev);
  auto img = c.GetSnapshot({}, 80, 60);
  ASSERT_TRUE(img) << img.error().Message();
  EXPECT_EQ(dev->RequestsTo("/tarn-cgi/jpg/image.cgi").back().target,
            "/tarn-cgi/jpg/image.cgi?resolution=80x60");
  auto direct = DecodeJPEG(jpeg);
  ASSERT_TRUE(direct);
  // Equal bytes, with no tolerance, show that the decoded image was not resampled.
  EXPECT_EQ(img->Pix, direct->Pix);
}

TEST(OpsSnapshotTest, TiesGoToTheFirstListed) {
  auto dev = Device(kCamera, kParamVersion);
  // 96x50 and 50x96 have the pixel count of 80x60, neither is that size.
  dev->SetParam("root.Properties.Image.Resolution", "96x50,50x96,1920x1080");
  dev->SetImage("96x50", QuadrantJPEG(96, 50));
  dev->SetImage("50x96", QuadrantJPEG(50, 96));
  Client c = Connect(*dev);
  // Both candidates differ from the wanted 4800 pixels by 0, so a later entry has to be strictly
  // nearer to replace an earlier one.
  ASSERT_TRUE(c.GetSnapshot({}, 80, 60));
  EXPECT_EQ(dev->RequestsTo("/tarn-cgi/jpg/image.cgi").back().target,
            "/tarn-cgi/jpg/image.cgi?resolution=96x50");
}

TEST(OpsSnapshotTest, Failures) {
  struct Case {
    std::string format, resolutions;
    bool serve_image, valid_image;
    const errors::Sentinel* kind;
    std::string text;  // "" = not checked
  };
  // Formats must match as whole list items, since mjpeg and jpeg2000 both contain jpeg. One
  // malformed resolution fails the call even though 160x90 beside it is usable. The last two rows
  // pass these checks and fail on the image itself, first on the request and then on decoding.
  const Case cases[] = {
      {"mjpeg", "160x90", true, true, &errkind::ErrDeviceNotSupported,
       "device not supported, image format JPEG not supported"},
      {"jpeg2000,mjpeg", "160x90", true, true, &errkind::ErrDeviceNotSupported, ""},
      {"jpeg", "160x90,garbage", true, true, &errkind::ErrFailedParsingResponse,
       "failed parsing response, invalid resolution"},
      {"jpeg", "160x90,160xabc", true, true, &errkind::ErrFailedParsingResponse,
       "failed parsing response, parsing \"abc\": invalid syntax"},
      {"jpeg", "", true, true, &errkind::ErrFailedParsingResponse, ""},
      {"jpeg", "160x90", false, true, &errkind::ErrOpUnexpectedResponse,
       "unexpected response, unexpected response, 400"},
      {"jpeg", "160x90", true, false, &errkind::ErrFailedParsingResponse, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.format + " " + tc.resolutions);
    auto dev = Device(kCamera, kParamVersion);
    dev->SetParam("root.Properties.Image.Format", tc.format);
    dev->SetParam("root.Properties.Image.Resolution", tc.resolutions);
    if (tc.serve_image) dev->SetImage("160x90", tc.valid_image ? QuadrantJPEG(160, 90) : "junk");
    Client c = Connect(*dev);
    auto img = c.GetSnapshot({}, 80, 60);
    ASSERT_FALSE(img);
    EXPECT_TRUE(IsKind(img.error(), *tc.kind)) << img.error().Message();
    if (!tc.text.empty()) {
      EXPECT_EQ(img.error().Message(), tc.text);
    }
  }
  // A parameter that cannot be read.
  auto dev = Device(kCamera, kParamVersion);
  Client c = Connect(*dev);
  // Refused only after the client exists, so creation succeeds and the failure falls into the
  // snapshot call.
  dev->Refuse("/tarn-cgi/param.cgi", 500);
  auto img = c.GetSnapshot({}, 80, 60);
  ASSERT_FALSE(img);
  EXPECT_TRUE(IsKind(img.error(), errkind::ErrOpUnexpectedResponse));
  EXPECT_FALSE(IsKind(img.error(), errkind::ErrUnavailable));
  // Sizes that no image has.
  EXPECT_TRUE(IsKind(c.GetSnapshot({}, 0, 60).error(), errkind::ErrInvalidArgument));
  // Snapshots need the parameter CGI row: another category has none.
  auto speaker = Device("TARN C1310-E", kJSONVersion);
  EXPECT_EQ(Connect(*speaker).GetSnapshot({}, 80, 60).error().Message(), "device not supported");
}

}  // namespace
}  // namespace devicetools::ops
