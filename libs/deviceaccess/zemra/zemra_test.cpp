/*
 * Feeds the reply modifiers hand-written device replies and compares the returned bodies byte for
 * byte. Reply builds the device's answer, a modifier takes it by value, and the test reads the
 * body and header it returns. The status, the request's action and whether the body decodes settle
 * if the text must come back unchanged.
 */
#include "deviceaccess/zemra/zemra.h"

#include <gtest/gtest.h>

namespace deviceaccess::zemra {
namespace {

Response Reply(int status, std::string body) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

TEST(ModifierTest, PwdgrpHidesServiceAccounts) {
  const std::string listing =
      "admin=\"root,AMcloud,TarnDeviceMgmt,alice\"\r\noperator=\"op,TarnVmsSvc\"\r\nviewer="
      "\"\"\r\nptz=\"alice\"\r\n"
      "digusers=\"root,alice\"\r\n";
  Response out = ModPwdgrpResponse(Reply(200, listing), "action=get");
  // The empty viewer group and the digusers line have no counterpart in the expected text, and the
  // CRLF line ends become single newlines with none after the last line.
  EXPECT_EQ(out.body,
            "AMAccounts=\"AMcloud\"\nDMAccounts=\"alice\"\noperator=\"op\"\nptz=\"alice\"");
  EXPECT_EQ(out.header.Get("Content-Length"), std::to_string(out.body.size()));
  EXPECT_EQ(ModPwdgrpResponse(Reply(401, listing), "action=get").body, listing);
  EXPECT_EQ(ModPwdgrpResponse(Reply(200, listing), "action=add").body, listing);
  // "%zz" is not a valid percent escape, so the request names no readable action and the listing
  // must pass untouched.
  EXPECT_EQ(ModPwdgrpResponse(Reply(200, listing), "action=%zz").body, listing);
  EXPECT_EQ(userLineToArray("\"a,b\"\r"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(userLineToArray("\"\"").empty());
}

TEST(ModifierTest, ApplicationListsDropProtectedApplications) {
  Response list = ModifyDuloList(Reply(
      200,
      R"(<reply result="ok"><application Name="tarnwebrtc" ApplicationID="1"/><application Name="vendor" ApplicationID="2"/></reply>)"));
  EXPECT_EQ(
      list.body,
      "<reply result=\"ok\">\n <application Name=\"vendor\" ApplicationID=\"2\" />\n</reply>");
  EXPECT_EQ(ModifyDuloList(Reply(200, "not xml <")).body, "not xml <");

  const std::string pm =
      R"({"apiVersion":"1.0","method":"getInfo","data":{"items":[{"id":"tarnmediapush"},{"id":"vendor"}]}})";
  EXPECT_EQ(ModifyDuloPackageManager(Reply(200, pm)).body,
            R"({"apiVersion":"1.0","method":"getInfo","data":{"items":[{"id":"vendor"}]}})");
  // An error member beside the data keeps the reply as it came, although its list holds an id that
  // the case above removes.
  const std::string with_error =
      R"({"method":"getInfo","error":{"code":1},"data":{"items":[{"id":"tarnmediapush"}]}})";
  EXPECT_EQ(ModifyDuloPackageManager(Reply(200, with_error)).body, with_error);
  EXPECT_EQ(ModifyDuloPackageManager(Reply(401, pm)).body, pm);
  EXPECT_EQ(Modifiers().size(), 3u);
}

}  // namespace
}  // namespace deviceaccess::zemra
