/*
 * Checks how a device's brand, TARN OS version and category are gathered from several CGIs, and
 * how that result then selects a kind of call. The fixture tests run GetAPISupport against a
 * simulated device, while the version fallback tests put a scripted transport under the real
 * AuthTransport. The parsing, category and requirement tests call plain functions with tables of
 * cases. Several tests change the device's answers between two calls, and earlier refusals stay in
 * force, so their steps depend on order.
 */
#include "devicetools/support/support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devicetools/errors/errors.h"
#include "devicetools/fetch/simdevice_test.h"
#include "testing/simdevice/simdevice.h"

namespace devicetools::support {
namespace {

using errkind::IsKind;

class SupportTest : public fetch::SimDeviceTest {
 protected:
  // The requests that reached the device's API (challenges left out).
  std::vector<std::string> Calls() {
    // A digest exchange can send the same request twice, first without and then with credentials.
    // Keeping only the authorized ones lists a repeated call once, so tests can compare exact
    // sequences.
    std::vector<std::string> out;
    for (const auto& r : dev->Requests()) {
      if (r.authorized) out.push_back(r.path);
    }
    return out;
  }
};

TEST_F(SupportTest, CurrentDeviceNeedsThreeRequests) {
  auto s = GetAPISupport({}, client);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_TRUE(s->Zemra);
  EXPECT_FALSE(s->Onvif);
  EXPECT_EQ(s->TarnDeviceCategory, 1);
  // CompareTarnOS gives 0 only for equal versions, so this checks major, minor and patch at once.
  // The test sets no version, so 10.12.100 is what the simulated device reports by default.
  EXPECT_EQ(CompareTarnOS(s->TarnOS, {10, 12, 100}), 0);
  // ElementsAre fixes both order and number: brand first, then basic device information, then the
  // version parameter. An added request or a needless fallback fails here.
  EXPECT_THAT(Calls(),
              ::testing::ElementsAre("/tarn-cgi/prod_brand_info/getbrand.cgi",
                                     "/tarn-cgi/basicdeviceinfo.cgi", "/tarn-cgi/param.cgi"));
}

TEST_F(SupportTest, BrandFromBasicDeviceInformationWhenTheBrandCGIIsMissing) {
  // Only the brand CGI is gone, so both the brand and the product name behind category 1 have to
  // come from the basic device information.
  dev->Refuse("/tarn-cgi/prod_brand_info/getbrand.cgi", 404);
  auto s = GetAPISupport({}, client);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_TRUE(s->Zemra);
  EXPECT_EQ(s->TarnDeviceCategory, 1);
}

TEST_F(SupportTest, DeviceWithoutAnySourceIsNotSupportedWithoutError) {
  dev->Refuse("/tarn-cgi/prod_brand_info/getbrand.cgi", 404);
  dev->Refuse("/tarn-cgi/basicdeviceinfo.cgi", 404);
  auto s = GetAPISupport({}, client);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_FALSE(s->Zemra);
  EXPECT_EQ(s->TarnDeviceCategory, 0);
  // param.cgi is not refused here, yet the version stays at its default: without a known brand no
  // version is reported, and that is not an error.
  EXPECT_EQ(CompareTarnOS(s->TarnOS, {}), 0);
  // A failing server counts as a missing source too.
  dev->Refuse("/tarn-cgi/basicdeviceinfo.cgi", 503);
  // The brand CGI still answers 404 from above. Only the second source has changed, from 404 to
  // 503.
  s = GetAPISupport({}, client);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_FALSE(s->Zemra);
}

TEST_F(SupportTest, UnreachableDeviceFailsWithTheThreeFailuresJoined) {
  // The address has to be copied before the reset, because dev can't be asked for it afterwards.
  const std::string url = dev->URL();
  dev.reset();  // nothing listens there any more
  client.BaseURL = url;
  auto s = GetAPISupport({}, client);
  ASSERT_FALSE(s);
  EXPECT_TRUE(IsKind(s.error(), errkind::ErrNetwork));
  const std::string& text = s.error().Message();
  // Two line breaks mean three joined messages, one for each source that was tried.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  // The GET failure comes first and the POST of the JSON API follows on a later line, hence the
  // leading line break in the next check. The URL already ends in a slash, so the path is appended
  // without one.
  EXPECT_THAT(text, ::testing::StartsWith("network, Get \"" + url + "tarn-cgi/"));
  EXPECT_THAT(text, ::testing::HasSubstr("\nnetwork, Post \"" + url + "tarn-cgi/"));
}

TEST_F(SupportTest, VersionFromBasicDeviceInformationWhenTheParameterCannotBeRead) {
  dev->SetParamNamesAsRequested(false);  // lists "root." names: not the one asked for
  dev->SetParam("root.Properties.Firmware.Version", "9.80.3");
  auto s = GetAPISupport({}, client);
  ASSERT_TRUE(s) << s.error().Message();
  // ParamListValue compares the name before "=" with the one it asked for, so
  // "root.Properties.Firmware.Version" is a failure there. The version then comes from
  // getAllProperties, which reports the same 9.80.3.
  EXPECT_EQ(CompareTarnOS(s->TarnOS, {9, 80, 3}), 0);

  // Now both version sources fail while the brand is still known. Unlike a device with no brand,
  // this has to end in an error.
  dev->Refuse("/tarn-cgi/param.cgi", 404);
  dev->Refuse("/tarn-cgi/basicdeviceinfo.cgi", 500);
  s = GetAPISupport({}, client);  // the brand CGI still names the brand and the category
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "fallback failed to get TARN OS version from ZEMRA basicdeviceinfo.cgi "
            "getAllProperties method, unexpected response, 500\nunavailable");
  // The prefix added to the message must not hide the kind: a 500 still counts as unavailable.
  EXPECT_TRUE(IsKind(s.error(), errkind::ErrUnavailable));
}

TEST_F(SupportTest, CategoryFromTheShortProductName) {
  simdevice::ProductInfo p;
  // Only the short name is set; the letter C after "TARN " is what leads to category 3.
  p.ProdShortName = "TARN C1310-E";
  dev->SetProductInfo(p);
  auto s = GetAPISupport({}, client);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->TarnDeviceCategory, 3);
}

// A device answering by path, for the failure paths the simulated device has no switch for.
class ScriptedDevice : public fetch::RoundTripper {
 public:
  std::map<std::string, std::pair<int, std::string>> answers;  // path -> status, body
  errors::Result<http::client::Response> RoundTrip(const fetch::Request& req) override {
    std::string path = req.url.substr(req.url.find('/', 8));
    // The query is cut off so that answers can be keyed by path alone. Without a "?" find gives
    // npos and the whole path is kept.
    path = path.substr(0, path.find('?'));
    http::client::Response r;
    auto it = answers.find(path);
    // A path with no entry answers 404, so a test lists only the CGIs its device should have.
    r.status_code = it == answers.end() ? 404 : it->second.first;
    if (it != answers.end()) r.body = it->second.second;
    // The challenge gives AuthTransport something to answer. The request's credentials are never
    // looked at here, so a path scripted as 401 refuses the repeated request too.
    if (r.status_code == 401) r.header.Add("WWW-Authenticate", "Digest realm=\"r\", nonce=\"n\"");
    return r;
  }
};

// The client shares ownership of dev, so a test can edit dev->answers afterwards and the next call
// sees the change.
fetch::Client ScriptedClient(std::shared_ptr<ScriptedDevice> dev) {
  fetch::Client c;
  c.BaseURL = "http://device/";
  c.Transport = std::make_shared<fetch::AuthTransport>(fetch::AuthTransport::Options{false, dev});
  return c;
}

// The basic device information holds a usable version, 11.1.1, yet the call must fail: refused
// credentials are reported instead of being covered up by the fallback.
TEST(SupportVersionTest, ParameterRefusedForCredentialsIsNotRetriedElsewhere) {
  auto dev = std::make_shared<ScriptedDevice>();
  dev->answers["/tarn-cgi/prod_brand_info/getbrand.cgi"] = {
      200, R"({"Brand":{"Brand":"TARN","ProdShortName":"TARN M3086"}})"};
  dev->answers["/tarn-cgi/basicdeviceinfo.cgi"] = {
      200, R"({"data":{"propertyList":{"Version":"11.1.1","ProdShortName":"TARN M3086"}}})"};
  dev->answers["/tarn-cgi/param.cgi"] = {401, ""};
  auto s = GetAPISupport({}, ScriptedClient(dev));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "failed to get TARN OS version from ZEMRA params.cgi, invalid credentials");
  EXPECT_TRUE(IsKind(s.error(), errkind::ErrInvalidCredentials));

  // Any other failure falls back to the basic device information.
  dev->answers["/tarn-cgi/param.cgi"] = {200, "# Error: no such group"};
  s = GetAPISupport({}, ScriptedClient(dev));
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(CompareTarnOS(s->TarnOS, {11, 1, 1}), 0);

  // This answer is valid JSON without a "data" member, so the fallback itself fails. Both
  // messages, the fallback's prefix and the cause, have to appear.
  dev->answers["/tarn-cgi/basicdeviceinfo.cgi"] = {200, R"({"apiVersion":"1.0"})"};
  s = GetAPISupport({}, ScriptedClient(dev));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "fallback failed to get TARN OS version from ZEMRA basicdeviceinfo.cgi "
            "getAllProperties method, empty response data");
}

TEST(SupportVersionTest, ParsesVersions) {
  struct Case {
    std::string text;
    TarnOS want;
    std::string error;
  };
  // A fourth part is dropped, while fewer than three parts fail as a whole. A bad part is named in
  // the error, and signs are refused. 4294967296 is 2^32, one more than 32 unsigned bits can hold,
  // so it is out of range and not a syntax error.
  const Case cases[] = {
      {"10.12.220", {10, 12, 220}, ""},
      {"11.11.73.1", {11, 11, 73}, ""},
      {"9.80", {}, "failed to parse tarn os version"},
      {"", {}, "failed to parse tarn os version"},
      {"11.11.73_beta",
       {},
       "failed to parse tarn os patch number, parsing \"73_beta\": invalid syntax"},
      {"x.1.1", {}, "failed to parse tarn os major version, parsing \"x\": invalid syntax"},
      {"1.-1.1", {}, "failed to parse tarn os minor version, parsing \"-1\": invalid syntax"},
      {"4294967296.0.0",
       {},
       "failed to parse tarn os major version, parsing \"4294967296\": value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = ParseTarnOS(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(v) << v.error().Message();
      EXPECT_EQ(CompareTarnOS(*v, c.want), 0);
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().Message(), c.error);
    }
  }
  // Parts are compared from the left: minor 80 against 79 decides before patch 0 against 99 is
  // looked at.
  EXPECT_EQ(CompareTarnOS({9, 80, 0}, {9, 79, 99}), 1);
  EXPECT_EQ(CompareTarnOS({6, 49, 0}, {6, 50, 0}), -1);
  EXPECT_EQ(CompareTarnOS({1, 2, 3}, {1, 2, 4}), -1);
}

TEST(SupportCategoryTest, ShortNames) {
  struct Case {
    std::string name;
    TarnDeviceCategory want;
  };
  // The name needs "TARN", a space, a known capital letter and more after it: "TARN Q" alone gives
  // 0, as do lower case and a missing space. Z gives 0 because the table has no such letter.
  const Case cases[] = {
      {"TARN Q1615 Mk III", 1}, {"TARN M3086-V", 1}, {"TARN A1601", 2}, {"TARN C1310-E", 3},
      {"TARN D2110", 4},        {"TARN I8016", 5},   {"TARN Q", 0},     {"Tarn Q1615", 0},
      {"TARN Z1234", 0},        {"TARN q1615", 0},   {"TARNQ1615", 0},  {"", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CategoryOfShortName(c.name), c.want) << c.name;
  }
  // The letter table is shared by the whole process, so it is saved here and put back at the end.
  // The checks in between are EXPECTs, which don't return early and so can't skip the restore.
  auto saved = CategoryLetters();
  EXPECT_EQ(saved.size(), 10u);
  // Setting the table replaces it and does not merge: Z now gives 4, and Q, known a moment ago,
  // gives 0.
  SetCategoryLetters({{'Z', 4}});
  EXPECT_EQ(CategoryOfShortName("TARN Z1234"), 4);
  EXPECT_EQ(CategoryOfShortName("TARN Q1615"), 0);
  SetCategoryLetters(saved);
}

TEST(ResolveCGIKindTest, FirstRequirementMetWins) {
  auto req = [](OpKind kind, TarnOS os, int category) {
    OpKindRequirements r;
    r.RequiredAPI.Zemra = true;
    r.RequiredAPI.TarnOS = os;
    r.RequiredAPI.TarnDeviceCategory = category;
    r.Kind = kind;
    return r;
  };
  // The stricter requirement stands first. A 10.0.0 device meets both entries, so swapping them
  // would make it resolve to the parameter CGI.
  const std::vector<OpKindRequirements> list = {req(kOpKindJSONAPI, {9, 80, 0}, 1),
                                                req(kOpKindParamCGI, {6, 50, 0}, 1)};
  auto device = [](TarnOS os, int category, bool zemra = true) {
    ApiSupport s;
    s.Zemra = zemra;
    s.TarnOS = os;
    s.TarnDeviceCategory = category;
    return s;
  };
  struct Case {
    ApiSupport device;
    OpKind want;
  };
  // The version is a minimum, the category an exact match. 9.79.99 misses 9.80.0 but passes 6.50.0
  // and so gets the second kind; 6.49.0 misses both. A category 2 device gets none however new it
  // is, and neither does one without Zemra.
  const Case cases[] = {
      {device({9, 80, 0}, 1), kOpKindJSONAPI},     {device({10, 0, 0}, 1), kOpKindJSONAPI},
      {device({9, 79, 99}, 1), kOpKindParamCGI},   {device({6, 50, 0}, 1), kOpKindParamCGI},
      {device({6, 49, 0}, 1), kOpKindNone},        {device({11, 0, 0}, 2), kOpKindNone},
      {device({11, 0, 0}, 1, false), kOpKindNone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveCGIKind(list, c.device), c.want)
        << c.device.TarnOS.Major << "." << c.device.TarnOS.Minor << " cat "
        << c.device.TarnDeviceCategory;
  }
  EXPECT_EQ(ResolveCGIKind({}, device({11, 0, 0}, 1)), kOpKindNone);
  // ONVIF is asked for only when the requirement says so.
  OpKindRequirements onvif;
  onvif.RequiredAPI.Onvif = true;
  onvif.Kind = kOpKindParamCGI;
  EXPECT_EQ(ResolveCGIKind({onvif}, device({11, 0, 0}, 1)), kOpKindNone);
  // This device has neither Zemra, a version nor a category, and still matches, because the
  // requirement leaves all three at their defaults.
  ApiSupport with_onvif;
  with_onvif.Onvif = true;
  EXPECT_EQ(ResolveCGIKind({onvif}, with_onvif), kOpKindParamCGI);
}

}  // namespace
}  // namespace devicetools::support
