/*
 * Checks how device answers are read, using a FakePerformer that replies by path and records the
 * calls made to it. Table tests drive TargetAdapter for the properties and the feature flags,
 * while other tests call the parsing functions directly. Error texts are compared as well as
 * results, so rewording a message or changing the order in which errors are wrapped fails here.
 */
#include "metrics/corecollector/target.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metrics/corecollector/fakes_test.h"

namespace corecollector_test {
namespace {

using metrics::listener::TargetAdapter;
namespace dp = metrics::deviceproperties;
namespace cf = metrics::corefile;

// The architecture armv7hf differs from the aarch64 of kSixLines, which shows which reader
// supplied a result. EmbSDKVersion is absent, so a value there must come from the application-list
// step.
const char kBasicInfo[] =
    R"({"apiVersion":"1.0","data":{"propertyList":{"Architecture":"armv7hf","ProdNbr":"M3048",)"
    R"("Version":"10.12.3","SerialNumber":"ACCC1","HardwareID":"9A2"}}})";

struct PropertyCase {
  const char* name;
  std::vector<std::pair<const char*, FakePerformer::Answer>> answers;
  bool want_ok;
  std::string want_error;  // when not ok
  std::string want_arch;
  // The status of the last reader that ran, as GetPropertyList leaves it in Meta, even where the
  // adapter reports an error.
  int want_code;
  int want_calls;  // device calls made
};

TEST(TargetAdapterTest, PropertyReaders) {
  auto s = [](int c, std::string b = "") { return FakePerformer::Status(c, std::move(b)); };
  // Cuts the first line with its newline. The five that remain parse one by one and fail on the
  // count.
  const std::string five = std::string(kSixLines).substr(std::string(kSixLines).find('\n') + 1);
  // The call counts follow from the readers: one when the parameter list is good or the device is
  // not connected, two when basic info gives no usable properties, three when it does and the
  // application list is asked as well. In the equals-sign case six good lines come before the bad
  // seventh, and the 401 from basic info then decides the error.
  std::vector<PropertyCase> cases = {
      {"six lines: one call", {{dp::kParamPath, s(200, kSixLines)}}, true, "", "aarch64", 200, 1},
      {"five lines: basic info decides",
       {{dp::kParamPath, s(200, five)},
        {dp::kBasicDeviceInfoPath, s(200, kBasicInfo)},
        {dp::kApplicationListPath, s(404)}},
       true,
       "",
       "armv7hf",
       200,
       3},
      {"equals sign in a value",
       {{dp::kParamPath, s(200, std::string(kSixLines) + "root.Brand.ProdNbr=a=b\n")},
        {dp::kBasicDeviceInfoPath, s(401)}},
       false,
       "Failed to extract device properties",
       "",
       401,
       2},
      {"both 401",
       {{dp::kParamPath, s(401)}, {dp::kBasicDeviceInfoPath, s(401)}},
       false,
       "Failed to extract device properties",
       "",
       401,
       2},
      {"agent not connected: no second call",
       {{dp::kParamPath, s(404, "Error: Agent for device is not connected")}},
       false,
       "target not found",
       "",
       404,
       1},
      {"device error in basic info",
       {{dp::kParamPath, s(500)},
        {dp::kBasicDeviceInfoPath, s(200, R"({"error":{"code":7,"message":"busy"}})")}},
       false,
       "Device Error: busy with code: 7",
       "",
       200,
       2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePerformer p;
    for (auto& [path, a] : c.answers) p.On(path, a);
    TargetAdapter t(p);
    auto m = t.GetTargetMetaData({}, Unit("ACCC1"));
    EXPECT_EQ(static_cast<int>(p.Calls().size()), c.want_calls);
    if (c.want_ok) {
      ASSERT_TRUE(m) << m.error().Message();
      EXPECT_EQ((*m)["architecture"], c.want_arch);
      EXPECT_EQ((*m)["SiteID"], "site-1");
      // Five device properties and the site ID.
      EXPECT_EQ(m->size(), 6u);
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().Message(), c.want_error);
    }
    // The list as the readers left it.
    FakePerformer again;
    // A second run on a new performer, because the adapter does not hand out the list or its
    // status code.
    for (auto& [path, a] : c.answers) again.On(path, a);
    dp::PropertyList pl;
    (void)dp::GetPropertyList({}, again, Unit("ACCC1"), pl, std::chrono::seconds(15));
    EXPECT_EQ(pl.Meta.ResponseCode, c.want_code);
  }
}

TEST(TargetAdapterTest, ParameterListParseErrors) {
  dp::PropertyList pl;
  auto st = dp::ReaderToPropertyList("root.Brand.ProdNbr=a=b\n", pl);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Unexpected line received: 'root.Brand.ProdNbr=a=b'");
  st = dp::ReaderToPropertyList("root.Other=1\n", pl);
  EXPECT_EQ(st.error().Message(), "unexpected data received: 'root.Other=1'");
  // Padding and blank lines are skipped, which leaves one accepted line. One is not six, so the
  // call fails, yet Product is already stored because fields are written as they are read.
  st = dp::ReaderToPropertyList("\n  root.Brand.ProdNbr=X  \n\n", pl);
  EXPECT_EQ(st.error().Message(), "unexpected number of lines in response");
  EXPECT_EQ(pl.Product, "X");
}

// The first reader stores a line-count error in Meta.E and the second answers 503 without an
// error. The result is Ok with code 503 in the list, so success here says no more than that the
// last exchange worked.
TEST(TargetAdapterTest, FiveLinesStoreTheParseError) {
  FakePerformer p;
  p.On(dp::kParamPath, FakePerformer::Status(200, "root.Brand.ProdNbr=X\n"));
  p.On(dp::kBasicDeviceInfoPath, FakePerformer::Status(503));
  dp::PropertyList pl;
  auto st = dp::GetPropertyList({}, p, Unit("A"), pl, std::chrono::seconds(15));
  ASSERT_TRUE(st);
  EXPECT_EQ(pl.Meta.ResponseCode, 503);
  // The embedded-SDK line comes from the application list once basic info answered.
  FakePerformer q;
  q.On(dp::kParamPath, FakePerformer::Status(200, "root.Brand.ProdNbr=X\n"));
  q.On(dp::kBasicDeviceInfoPath, FakePerformer::Status(200, kBasicInfo));
  // The body stays empty, since the status of the application list is what sets "2.0".
  q.On(dp::kApplicationListPath, FakePerformer::Status(200));
  // Reuses pl with the 503 still in it; GetPropertyList replaces the whole list, so no old value
  // shows through.
  ASSERT_TRUE(dp::GetPropertyList({}, q, Unit("A"), pl, std::chrono::seconds(15)));
  EXPECT_EQ(pl.EmbSDKVersion, "2.0");
  auto calls = q.Calls();
  // Parameter list, basic info, application list, in that order, so index 1 is the POST.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].method, "POST");
  EXPECT_EQ(calls[1].content_type, "application/json");
  EXPECT_EQ(*calls[1].body, R"({"apiVersion":"1.0","method":"getAllProperties"})");
}

// Covers which flags are listed and how a failure is worded. The nested error reads from the
// outside in: the adapter's text, then that of FeatureFlagCGIItems, then the device's own error.
TEST(TargetAdapterTest, FeatureDiffs) {
  struct Case {
    const char* name;
    FakePerformer::Answer answer;
    std::string want;  // text, or the error when want_error
    bool want_error;
  };
  auto s = [](int c, std::string b = "") { return FakePerformer::Status(c, std::move(b)); };
  // The second case spells the key "Flags" and has an unchanged x between a and b, so "a b" proves
  // both the match without regard to case and the skipping. A 500 gives empty text where a 404
  // gives an error.
  std::vector<Case> cases = {
      {"all equal", s(200, R"({"data":{"flags":[{"name":"a","value":true,"defaultValue":true}]}})"),
       "", false},
      {"two differ",
       s(200, R"({"data":{"Flags":[{"name":"a","value":true,"defaultValue":false},)"
              R"({"name":"x","value":false,"defaultValue":false},)"
              R"({"name":"b","value":false,"defaultValue":true}]}})"),
       "a b", false},
      {"404", s(404),
       "Something went wrong with featureflag.cgi: Featureflag.cgi was not found on device", true},
      {"other status", s(500), "", false},
      {"device error", s(200, R"({"error":{"code":3,"message":"no"}})"),
       "Something went wrong with featureflag.cgi: Failed to extract feature diffs: Device Error: "
       "no with code: 3",
       true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool https : {false, true}) {
      // New for each scheme, so the count of one call below holds for a single request.
      FakePerformer p;
      p.On(dp::kFeatureFlagPath, c.answer);
      TargetAdapter t(p);
      auto d = t.GetTargetFeatureDiff({}, Unit("A", https));
      if (c.want_error) {
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error().Message(), c.want);
      } else {
        ASSERT_TRUE(d) << d.error().Message();
        EXPECT_EQ(*d, c.want);
      }
      auto calls = p.Calls();
      ASSERT_EQ(calls.size(), 1u);
      // The unit's own scheme, not always plain HTTP.
      EXPECT_EQ(calls[0].url,
                std::string(https ? "https" : "http") + "://10.0.0.5/tarn-cgi/featureflag.cgi");
      EXPECT_EQ(*calls[0].body, R"({"apiVersion":"1.0","method":"listAll"})");
    }
  }
}

// The same name must come out with and without quotes, with another parameter after it, and with
// nothing but a closing semicolon.
TEST(TargetAdapterTest, ContentDispositionForms) {
  struct Case {
    std::string header, want;
  };
  std::vector<Case> cases = {
      {"attachment; filename=core_123.tgz", "core_123.tgz"},
      {"attachment; filename=\"core_123.tgz\"", "core_123.tgz"},
      {"attachment; filename=\"core_123.tgz\"; size=10", "core_123.tgz"},
      {"filename=core_123.tgz;", "core_123.tgz"},
  };
  for (auto& c : cases) {
    auto id = cf::ParseOutCorefileID(c.header);
    ASSERT_TRUE(id) << c.header;
    EXPECT_EQ(*id, c.want) << c.header;
  }
  // None of these has a character for the name, which the pattern requires, and the error repeats
  // the header as given.
  for (std::string bad : {"attachment", "attachment; filename=", "attachment; filename=\"\""}) {
    auto id = cf::ParseOutCorefileID(bad);
    ASSERT_FALSE(id) << bad;
    EXPECT_EQ(id.error().Message(), "no filename found in content-disposition: " + bad);
  }
}

// Values on both sides of each limit. As text "10.9" would sort after "10.10", so the first two
// cases prove a comparison by number, and 11.1.8 against 11.1.9 tests the last part. "12.0" shows
// that two parts are enough.
TEST(TargetAdapterTest, FirmwareRules) {
  struct Case {
    const char* fw;
    bool flags, file_id;
  };
  for (auto c :
       {Case{"10.9", false, false}, Case{"10.10", true, false}, Case{"11.1.8", true, false},
        Case{"11.1.9", true, true}, Case{"12.0", true, true}}) {
    EXPECT_EQ(*cf::CheckFirmwareHasFeatureFlag(c.fw), c.flags) << c.fw;
    EXPECT_EQ(*cf::FirmwareHasCorefileID(c.fw), c.file_id) << c.fw;
  }
  auto bad = cf::CheckFirmwareHasFeatureFlag("x.y");
  ASSERT_FALSE(bad);
  // Just the start is compared, because the rest is the version parser's own text.
  EXPECT_THAT(bad.error().Message(),
              testing::StartsWith("Could not convert the firmwareVersion: "));
  // Tests the Result and not the bool inside it: an empty version is an error, not the answer
  // "no".
  EXPECT_FALSE(cf::FirmwareHasCorefileID(""));
}

}  // namespace
}  // namespace corecollector_test
