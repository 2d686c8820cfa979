/*
 * Checks the device calls from both sides: the exact request that went out and the record or error
 * that came back. The tests share a simulated device and its client. State set on the device leads
 * to normal answers, and Refuse replaces a path's answer with a fixed status and body for the
 * failure cases. A refusal is left in place until the next one for that path, so the normal calls
 * of a test come before its refused ones.
 */
#include "devicetools/zemra/zemra.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "devicetools/errors/errors.h"
#include "devicetools/fetch/simdevice_test.h"
#include "testing/simdevice/simdevice.h"

namespace devicetools::zemra {
namespace {

using nlohmann::json;

class ZemraTest : public fetch::SimDeviceTest {
 protected:
  // The last authorized request to path.
  simdevice::SeenRequest Last(const std::string& path) {
    auto seen = dev->RequestsTo(path);
    // A fatal ASSERT can't be used in a function that returns a value. This marks the test as
    // failed, and the empty request returned below avoids calling back() on an empty list.
    EXPECT_FALSE(seen.empty()) << path;
    return seen.empty() ? simdevice::SeenRequest{} : seen.back();
  }
};

TEST_F(ZemraTest, ParamUpdateSendsSortedEscapedQuery) {
  // The device only updates parameters it already has, so they are created first. It stores them
  // under "root." while the calls use the short names.
  dev->SetParam("root.Time.SyncSource", "None");
  dev->SetParam("root.Time.ObtainFromDHCP", "no");
  dev->SetParam("root.Image.I0.Text.String", "");
  ASSERT_TRUE(
      ParamUpdate({}, client, {{"Time.SyncSource", "NTP"}, {"Time.ObtainFromDHCP", "yes"}}));
  // Names are sorted by byte, and capitals come before small letters, so "action" ends up last
  // although ParamUpdate sets it first.
  EXPECT_EQ(Last("/tarn-cgi/param.cgi").target,
            "/tarn-cgi/param.cgi?Time.ObtainFromDHCP=yes&Time.SyncSource=NTP&action=update");
  EXPECT_EQ(dev->Param("root.Time.SyncSource"), "NTP");
  ASSERT_TRUE(ParamUpdate({}, client, {{"Image.I0.Text.String", "a b&c"}}));
  // The space becomes "+" and the "&" becomes "%26"; a bare "&" would end the value after "a b".
  // The check on the stored value shows that the device gets the original text back.
  EXPECT_EQ(Last("/tarn-cgi/param.cgi").target,
            "/tarn-cgi/param.cgi?Image.I0.Text.String=a+b%26c&action=update");
  EXPECT_EQ(dev->Param("root.Image.I0.Text.String"), "a b&c");
  // The device refuses a parameter it does not have.
  auto r = ParamUpdate({}, client, {{"No.Such", "x"}});
  ASSERT_FALSE(r);
  // The message is the device's whole body, down to the final line break.
  EXPECT_EQ(r.error().Message(), "# Error: Error setting 'No.Such' to 'x'!\n");
}

TEST_F(ZemraTest, ParameterBodiesThatReportErrors) {
  struct Case {
    std::string body;
    bool error;
  };
  // The marker and the word are both needed, in any mix of capitals. "# all is well" lacks the
  // word and "error: but no marker" lacks the "#".
  const Case cases[] = {
      {"# Error: Error -1 getting param", true},
      {"#Update FAILED", true},
      {"# eRRoR", true},
      {"# all is well", false},
      {"error: but no marker", false},
      {"OK", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(ParamLineIndicatesError(c.body), c.error);
    // The status stays 200, so only the text can make the update fail. Each body is thus tested
    // twice, directly and through ParamUpdate.
    dev->Refuse("/tarn-cgi/param.cgi", 200, c.body);
    auto r = ParamUpdate({}, client, {{"A", "b"}});
    EXPECT_EQ(!r, c.error);
    if (!r) {
      EXPECT_EQ(r.error().Message(), c.body);
    }
  }
}

TEST_F(ZemraTest, ParamListValueReadsTheRequestedName) {
  dev->SetParam("root.Properties.Image.Resolution", "1920x1080,160x90");
  auto v = ParamListValue({}, client, "Properties.Image.Resolution");
  ASSERT_TRUE(v) << v.error().Message();
  // A value with commas comes back whole; splitting it is left to the caller.
  EXPECT_EQ(*v, "1920x1080,160x90");
  EXPECT_EQ(Last("/tarn-cgi/param.cgi").target,
            "/tarn-cgi/param.cgi?action=list&group=Properties.Image.Resolution");

  struct Case {
    std::string body;
    std::string error;  // "" = the value below
    std::string value;
  };
  // The cases cover trimmed line ends, a second "=" kept in the value, and names that differ from
  // the one asked for. The last body has no "=" either, so it also proves that the error check
  // runs before the search for the separator.
  const Case cases[] = {
      {"  Properties.Image.Format=jpeg,mjpeg\r\n", "", "jpeg,mjpeg"},
      {"Properties.Image.Format=a=b\n", "", "a=b"},
      {"root.Properties.Image.Format=jpeg\n", "root.Properties.Image.Format=jpeg\n", ""},
      {"Properties.Image.Other=jpeg\n", "Properties.Image.Other=jpeg\n", ""},
      {"no separator here\n", "missing separator", ""},
      {"# Error: Error -1 getting param in group 'x'\n",
       "# Error: Error -1 getting param in group 'x'\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    dev->Refuse("/tarn-cgi/param.cgi", 200, c.body);
    auto r = ParamListValue({}, client, "Properties.Image.Format");
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, c.value);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
  // Exchange failures keep their kind.
  dev->Refuse("/tarn-cgi/param.cgi", 404);
  auto r = ParamListValue({}, client, "Properties.Image.Format");
  ASSERT_FALSE(r);
  // The kind set by the client has to survive, since callers tell a missing CGI from other
  // failures by it.
  EXPECT_TRUE(errkind::IsKind(r.error(), errkind::ErrUnexpectedResponse));
}

TEST_F(ZemraTest, BrandAndBasicDeviceInformation) {
  // The simulated device also reports this parameter as the Version of getAllProperties, which is
  // checked further down.
  dev->SetParam("root.Properties.Firmware.Version", "11.11.73");
  auto brand = GetBrandInfo({}, client);
  ASSERT_TRUE(brand) << brand.error().Message();
  EXPECT_EQ(brand->Brand, "TARN");
  EXPECT_EQ(brand->ProdShortName, "TARN Q1615 Mk III");
  EXPECT_EQ(brand->ProdType, "Network Camera");

  auto all = GetAllProperties({}, client);
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(all->PropertyList.Version, "11.11.73");
  EXPECT_EQ(all->PropertyList.SerialNumber, dev->Serial());
  EXPECT_EQ(all->PropertyList.Soc, "Sim SoC 8");
  // The whole text is compared, so this fixes the order of the members and shows that no "params"
  // is sent when there are none.
  EXPECT_EQ(Last("/tarn-cgi/basicdeviceinfo.cgi").body,
            R"({"apiVersion":"1.0","context":"fleetkit","method":"getAllProperties"})");

  auto unrestricted = GetAllUnrestrictedProperties({}, client);
  ASSERT_TRUE(unrestricted) << unrestricted.error().Message();
  EXPECT_EQ(unrestricted->PropertyList.Brand, "TARN");
  EXPECT_EQ(unrestricted->PropertyList.HardwareID, "7A5");

  // A brand CGI that is missing, and answers that do not parse.
  dev->Refuse("/tarn-cgi/prod_brand_info/getbrand.cgi", 404);
  EXPECT_TRUE(errkind::IsKind(GetBrandInfo({}, client).error(), errkind::ErrUnexpectedResponse));
  // The outer "Brand" is a proper object and only the text inside it is a number, so the failure
  // comes from reading the field and not from the check on the object.
  dev->Refuse("/tarn-cgi/prod_brand_info/getbrand.cgi", 200, R"({"Brand":{"Brand":7}})");
  EXPECT_EQ(GetBrandInfo({}, client).error().Message(), "member \"Brand\": want text, got number");
  dev->Refuse("/tarn-cgi/prod_brand_info/getbrand.cgi", 200, "<html>");
  // Only the failure is checked, because the message is the JSON parser's own wording.
  EXPECT_FALSE(GetBrandInfo({}, client));
}

TEST_F(ZemraTest, JSONAnswersWithErrorsOrWithoutData) {
  struct Case {
    std::string body;
    std::string error;
  };
  // The first answer has both an error and data, and the error must win. In the third the envelope
  // is fine and only a member has the wrong type. An empty expected text means that the call must
  // fail with any message.
  const Case cases[] = {
      {R"({"apiVersion":"1.0","error":{"code":2002,"message":"Method \"x\" not supported"},"data":{}})",
       R"(response code: 2002, message: "Method \"x\" not supported")"},
      {R"({"apiVersion":"1.0","method":"getAllProperties"})", "empty response data"},
      {R"({"apiVersion":"1.0","data":{"propertyList":{"Version":10}}})",
       "member \"Version\": want text, got number"},
      {"not json", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    dev->Refuse("/tarn-cgi/basicdeviceinfo.cgi", 200, c.body);
    auto r = GetAllProperties({}, client);
    ASSERT_FALSE(r);
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
  // data null reads as an empty record.
  dev->Refuse("/tarn-cgi/basicdeviceinfo.cgi", 200, R"({"data":null})");
  auto r = GetAllProperties({}, client);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->PropertyList.Brand, "");
}

TEST_F(ZemraTest, NTPAndTimeZoneCalls) {
  ASSERT_TRUE(SetNTPClientConfig({}, client, false, false, "", {}, {}));
  // With everything else empty, only the two switches are sent. Their false values must show up,
  // because leaving them out would not turn anything off.
  EXPECT_EQ(Last("/tarn-cgi/ntp.cgi").body,
            R"({"apiVersion":"1.0","context":"fleetkit","method":"setNTPClientConfiguration",)"
            R"("params":{"enabled":false,"NTSEnabled":false}})");
  ASSERT_TRUE(SetNTPClientConfig({}, client, true, false, "static", {"ke.example"},
                                 {"a.example", "b.example"}));
  // Both sides are compared as text. The plain json type sorts its members by name, so the order
  // they are written in here doesn't matter.
  EXPECT_EQ(dev->NTPClientConfig(), json({{"enabled", true},
                                          {"NTSEnabled", false},
                                          {"serversSource", "static"},
                                          {"staticNTSKEServers", {"ke.example"}},
                                          {"staticServers", {"a.example", "b.example"}}})
                                        .dump());

  ASSERT_TRUE(SetTimeZone({}, client, "Europe/Paris"));
  EXPECT_EQ(dev->TimeZone(), "Europe/Paris");
  // The body is parsed before comparing, so only the content of the params counts and not the
  // order of the envelope.
  EXPECT_EQ(json::parse(Last("/tarn-cgi/time.cgi").body)["params"],
            json({{"timeZone", "Europe/Paris"}}));
  // The status is fine and "data" is there, but a zone given as a number makes the call fail.
  dev->Refuse("/tarn-cgi/time.cgi", 200, R"({"data":{"timeZone":5}})");
  EXPECT_FALSE(SetTimeZone({}, client, "Europe/Paris"));
}

TEST_F(ZemraTest, DynamicOverlayCalls) {
  // The device starts with one overlay, camera 2 and identity 4. The two numbers differ so that
  // swapped fields would be noticed below.
  dev->SetTextOverlays({{2, 4, "old", "", "", "", "", 10}});
  auto list = DynamicoverlayList({}, client);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Camera, 2);
  EXPECT_EQ((*list)[0].Identity, 4);
  EXPECT_EQ((*list)[0].Text, "old");
  EXPECT_EQ((*list)[0].FontSize, 10);
  EXPECT_EQ(Last("/tarn-cgi/dynamicoverlay/dynamicoverlay.cgi").body,
            R"({"apiVersion":"1.0","context":"fleetkit","method":"list","params":{}})");

  TextOverlayFields f;
  // The empty text is deliberate: it must still be sent, while the empty background and outline
  // colours and the font size of 0 must not.
  f.Text = "";
  f.TextColor = "white";
  f.Position = "topLeft";
  ASSERT_TRUE(DynamicoverlayAddText({}, client, 1, f));
  // Parsing and dumping again sorts the members, so this checks content only. The next check
  // compares the raw body and so also fixes the order on the wire.
  EXPECT_EQ(json::parse(Last("/tarn-cgi/dynamicoverlay/dynamicoverlay.cgi").body)["params"].dump(),
            R"({"camera":1,"position":"topLeft","text":"","textColor":"white"})");
  EXPECT_EQ(Last("/tarn-cgi/dynamicoverlay/dynamicoverlay.cgi").body,
            R"({"apiVersion":"1.0","context":"fleetkit","method":"addText",)"
            R"("params":{"camera":1,"text":"","textColor":"white","position":"topLeft"}})");
  // The same fields are used again, so the colour and position set for the added overlay are sent
  // along with the new text and size.
  f.Text = "hello";
  f.FontSize = 30;
  ASSERT_TRUE(DynamicoverlaySetText({}, client, 4, f));
  auto overlays = dev->TextOverlays();
  // One overlay was there and one was added. Setting identity 4 changed the first in place and did
  // not create a third.
  ASSERT_EQ(overlays.size(), 2u);
  EXPECT_EQ(overlays[0].text, "hello");
  EXPECT_EQ(overlays[0].fontSize, 30);
  EXPECT_EQ(overlays[1].camera, 1);

  // No overlay has identity 99. The device's code and message must come back in the form
  // JSONRPCPost builds, with the message quoted.
  auto r = DynamicoverlaySetText({}, client, 99, f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), R"(response code: 2104, message: "Invalid identity")");
}

TEST_F(ZemraTest, JPEGImageAtAResolution) {
  dev->SetImage("80x60", "jpeg bytes");
  auto img = GetJPEGImage({}, client, 80, 60);
  ASSERT_TRUE(img) << img.error().Message();
  EXPECT_EQ(*img, "jpeg bytes");
  EXPECT_EQ(Last("/tarn-cgi/jpg/image.cgi").target, "/tarn-cgi/jpg/image.cgi?resolution=80x60");
  // The device only has an image for 80x60, so another size is answered with 400, which arrives as
  // an exchange failure and not as an empty image.
  auto missing = GetJPEGImage({}, client, 1, 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "unexpected response, 400");
}

}  // namespace
}  // namespace devicetools::zemra
