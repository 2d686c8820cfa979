/*
 * Runs the request filters, the rule sets and the parsing helpers against hand-built requests,
 * with the settings left at their defaults. Get and Post build most requests, a table feeds them
 * to the filters, and the remaining tests check what a filter leaves in the request, how lists are
 * combined per set, and how the helpers treat odd input. Settings and rule sets are shared by the
 * whole process, so calling Configure in one test could change the results of others.
 */
#include "deviceaccess/enforcement/enforcement.h"

#include <gtest/gtest.h>

namespace deviceaccess::enforcement {
namespace {

Request Get(std::string path, std::string query = "") {
  Request r;
  r.path = std::move(path);
  r.raw_query = std::move(query);
  return r;
}

// The body is set even when empty, so Post("/x", "") differs from a request without a body;
// content_length stays -1, and ContentLength() then reports the body's size, here 0.
Request Post(std::string path, std::string body, std::string content_type = "") {
  Request r;
  r.method = "POST";
  r.path = std::move(path);
  r.body = std::move(body);
  if (!content_type.empty()) r.header.Set("Content-Type", content_type);
  return r;
}

// Each row pairs a filter with a request and the expected verdict, true for blocked. The paths are
// arbitrary: these filters do not decide by path, and getJSONBody uses it just for its log
// message.
TEST(EnforcementTest, Filters) {
  struct Case {
    const char* name;
    filterFunc f;
    Request r;
    bool blocked;
  } cases[] = {
      {"fwm empty", blockFirmwareManagement, Post("/x", ""), true},
      {"fwm multipart", blockFirmwareManagement,
       Post("/x", "--b", "multipart/form-data; boundary=b"), true},
      {"fwm status", blockFirmwareManagement, Post("/x", R"({"method":"status"})"), false},
      {"fwm factoryDefault", blockFirmwareManagement, Post("/x", R"({"method":"factoryDefault"})"),
       false},
      {"fwm upgrade", blockFirmwareManagement, Post("/x", R"({"method":"upgrade"})"), true},
      {"fwm not json", blockFirmwareManagement, Post("/x", "nope"), true},
      {"param plain", blockParamResetRoot, Get("/p", "action=update&Image.I0.Enabled=yes"), false},
      {"param rootpwdset", blockParamResetRoot,
       Get("/p", "action=update&root.System.RootPwdSet=no"), true},
      {"param encoded", blockParamResetRoot,
       Get("/p", "action=update&root.System.%52ootPwdSet%3Dno"), true},
      {"param bad escape", blockParamResetRoot, Get("/p", "a=%zz"), true},
      {"param temp", blockParamResetRoot, Post("/p", "temp_param=RootPwdSet&temp_value=x"), true},
      {"param post plain", blockParamResetRoot, Post("/p", "action=list"), false},
      {"onvif", blockONVIF, Post("/o", "<s:Body><StartFirmwareUpgrade/></s:Body>"), true},
      {"onvif other", blockONVIF, Post("/o", "<GetDeviceInformation/>"), false},
      {"appconfig get", blockApplicationConfig, Get("/c", "action=get&name=x"), false},
      {"appconfig set", blockApplicationConfig, Get("/c", "action=set"), true},
      {"appconfig post get", blockApplicationConfig, Post("/c", "action=get"), false},
      {"pm getInfo", blockPackageManager, Post("/pm", R"({"method":"getInfo"})"), false},
      {"pm removeKey", blockPackageManager, Post("/pm", R"({"method":"removeKey"})"), false},
      {"pm install", blockPackageManager, Post("/pm", R"({"method":"install"})"), true},
      {"pm empty", blockPackageManager, Post("/pm", ""), true},
      {"pmd multipart", restrictPackageManagerDULOS,
       Post("/pm", "x", "multipart/form-data; boundary=x"), false},
      {"pmd protected", restrictPackageManagerDULOS,
       Post("/pm", R"({"params":{"id":"tarnwebrtc"}})"), true},
      {"pmd other", restrictPackageManagerDULOS,
       Post("/pm", R"({"params":{"id":"vendorapp","generation":3}})"), false},
      {"dulo post", blockTarnDULO, Post("/ctl", ""), true},
      {"dulo protected", blockTarnDULO, Get("/ctl", "action=stop&package=tarnsitecontroller"),
       true},
      {"dulo other", blockTarnDULO, Get("/ctl", "action=stop&package=vendorapp"), false},
      {"users get method", blockUserAPIAction, Get("/u", "action=get"), true},
      {"users get", blockUserAPIAction, Post("/u", "action=get"), false},
      {"users add service", blockUserAPIAction,
       Post("/u", "user=AMsvc&action=add&pwd=x&sgrp=viewer:admin"), false},
      {"users add other", blockUserAPIAction, Post("/u", "action=add&user=bob&sgrp=admin"), true},
      {"users add not admin", blockUserAPIAction, Post("/u", "action=add&user=AMsvc&sgrp=viewer"),
       true},
      {"users remove service", blockUserAPIAction, Post("/u", "action=remove&user=DMx"), false},
      {"users remove other", blockUserAPIAction, Post("/u", "action=remove&user=bob"), true},
      {"users update", blockUserAPIAction, Post("/u", "action=update&user=AMsvc"), true},
      {"users no body", blockUserAPIAction, Request{"POST", "/u", "", {}, std::nullopt, -1}, true},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.f(c.r), c.blocked) << c.name;
  }
}

TEST(EnforcementTest, AllowedRequestsKeepTheirBody) {
  Request fwm = Post("/x", R"({"method":"status"})");
  ASSERT_FALSE(blockFirmwareManagement(fwm));
  // The JSON is decoded from a copy, so the body must come out byte for byte the same.
  EXPECT_EQ(fwm.body, R"({"method":"status"})");
  Request add = Post("/u", "user=AMsvc&action=add&pwd=a+b&sgrp=admin");
  ASSERT_FALSE(blockUserAPIAction(add));
  // An allowed add is re-encoded in name order: user moves from first to last, and the "+" in pwd
  // survives decoding and encoding.
  EXPECT_EQ(add.body, "action=add&pwd=a+b&sgrp=admin&user=AMsvc");
  // Post does not set Content-Length, so the header seen here was written by the filter.
  EXPECT_EQ(add.header.Get("Content-Length"), std::to_string(add.body->size()));
  EXPECT_EQ(add.ContentLength(), static_cast<int64_t>(add.body->size()));
}

TEST(EnforcementTest, RuleSets) {
  const auto& sets = RuleSets();
  // Stops here on a wrong count, because the indexing below could otherwise run past the end.
  ASSERT_EQ(sets.size(), 5u);
  EXPECT_TRUE(sets[0].rules.empty());
  std::vector<bool> flags;
  for (const auto& s : sets) flags.push_back(s.flag);
  EXPECT_EQ(flags, (std::vector<bool>{false, true, true, true, false}));
  EXPECT_EQ(sets[4].rules.size(), 1u);
  EXPECT_TRUE(RE2::FullMatch("//", *sets[1].slashes));
  // Users blocked in sets 2 and 3, restricted in set 4.
  Request get = Post("/tarn-cgi/pwdgrp.cgi", "action=get");
  // Indexes count from 0, so sets[1] is set 2. The same request gets different verdicts because
  // matchAll sits under this path in two of the sets and blockUserAPIAction, which lets a posted
  // action=get through, in the third.
  EXPECT_TRUE(sets[1].rules.at("/tarn-cgi/pwdgrp.cgi")(get));
  EXPECT_TRUE(sets[2].rules.at("/tarn-cgi/pwdgrp.cgi")(get));
  EXPECT_FALSE(sets[3].rules.at("/tarn-cgi/pwdgrp.cgi")(get));
  // Protected applications in set 2 only; applications blocked outright in 3 and 4.
  Request ctl = Get("/tarn-cgi/applications/control.cgi", "action=stop&package=vendorapp");
  // blockTarnDULO lets this GET through, as "vendorapp" is not protected; sets[2] has matchAll
  // under the same path.
  EXPECT_FALSE(sets[1].rules.at("/tarn-cgi/applications/control.cgi")(ctl));
  EXPECT_TRUE(sets[2].rules.at("/tarn-cgi/applications/control.cgi")(ctl));
  EXPECT_EQ(sets[1].rules.count("zemra/services"), 1u);
  // This path comes from the applications list, which set 2 does not include.
  EXPECT_EQ(sets[3].rules.count("/tarn-cgi/applications/config.cgi"), 1u);
  EXPECT_EQ(sets[1].rules.count("/tarn-cgi/applications/config.cgi"), 0u);
}

TEST(EnforcementTest, Helpers) {
  EXPECT_TRUE(checkSubStrings("A TEMP_PARAM b RootPwdSet temp_value",
                              {"temp_param", "rootpwdset", "TEMP_VALUE"}));
  EXPECT_FALSE(
      checkSubStrings("temp_param rootpwdset", {"temp_param", "rootpwdset", "temp_value"}));
  Request none{"POST", "/u", "", {}, std::nullopt, -1};
  EXPECT_EQ(GetQueryBody(none).error().Message(), "error reading request body");
  // Both checks look for a substring, so extra text around "tarnwebrtc" or after "root" still
  // matches.
  EXPECT_TRUE(IsProtectedDULO("x-tarnwebrtc-1"));
  EXPECT_TRUE(IsHiddenAccount("rootadmin"));
  EXPECT_FALSE(IsHiddenAccount("bob"));
  Request j = Post(
      "/pm",
      R"({"apiVersion":"1.0","method":"m","data":{"a":1},"params":{"id":"x","generation":3}})");
  auto api = getJSONBody(j);
  ASSERT_TRUE(api);
  EXPECT_EQ(api->Params.Generation, 3);
  // Data holds JSON text, so the number 1 is expected as the string "1".
  EXPECT_EQ(api->Data.at("a"), "1");
  // Valid JSON with a wrong type: reading "three" as an integer throws inside getJSONBody and must
  // come back as a failure, not as an exception.
  Request bad = Post("/pm", R"({"params":{"generation":"three"}})");
  EXPECT_FALSE(getJSONBody(bad));
}

}  // namespace
}  // namespace deviceaccess::enforcement
