/*
 * Checks parameter reads and writes, first on a fixed list reply and then against a simulated
 * device. The device tests look at the returned value or error, and also at the stored parameters
 * and the exact request targets, which pins the query format.
 */
#include "pkg/zemra/param/param.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/zemra/cgi/helpers_test.h"
#include "testing/simdevice/simdevice.h"

namespace param {
namespace {

using Fixture = cgi::SimDeviceFixture<Handler>;

Fixture Start() {
  return cgi::StartSimDevice([](std::shared_ptr<cgi::Handler> c) { return Handler(c); });
}

TEST(ParamTest, ParseListQuotesAndAnchorsTheName) {
  // The first two lines are decoys placed ahead of the real one. Without the line anchor
  // "XImage.I0.Enabled" would match, and with unquoted dots "ImageAI0BEnabled" would; either would
  // give "no" instead of "yes".
  const std::string reply =
      "root.XImage.I0.Enabled=no\nroot.ImageAI0BEnabled=no\nroot.Image.I0.Enabled=yes\r\n"
      "root.Text=a=b\nroot.Last=end";
  // "Image.I0" is only the start of a listed name, so it is left out just like "Missing".
  auto got = Handler::ParseList(reply, {"Image.I0.Enabled", "Text", "Last", "Image.I0", "Missing"});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::map<std::string, std::string>{
                      {"Image.I0.Enabled", "yes"}, {"Text", "a=b"}, {"Last", "end"}}));
  // Results are keyed by the name as asked, with "root." kept if the caller gave it.
  auto full = Handler::ParseList(reply, {"root.Image.I0.Enabled"});
  EXPECT_EQ(full->at("root.Image.I0.Enabled"), "yes");
}

TEST(ParamTest, ReadFromTheDevice) {
  auto f = Start();
  f.dev->SetParam("root.Network.Eq", "x=y");
  struct Case {
    std::string line_end;
    bool final_line_end;
  } formats[] = {{"\n", true}, {"\r\n", true}, {"\n", false}, {"\r\n", false}};
  // Neither the line ending nor a missing last line end may leak into the value: a stray "\r"
  // would turn "yes" into "yes\r".
  for (const auto& fmt : formats) {
    f.dev->SetParamListFormat(fmt.line_end, fmt.final_line_end);
    auto v = f.h.TryGetParameter({}, f.device, "Image.I0.Enabled");
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_TRUE(v->found);
    EXPECT_EQ(v->value, "yes");
    auto eq = f.h.TryGetParameter({}, f.device, "Network.Eq");
    ASSERT_TRUE(eq);
    EXPECT_EQ(eq->value, "x=y");
  }
  auto missing = f.h.TryGetParameter({}, f.device, "No.Such");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->found);
  EXPECT_EQ(missing->value, "");
  EXPECT_EQ(f.dev->RequestsTo("/tarn-cgi/admin/param.cgi").back().target,
            "/tarn-cgi/admin/param.cgi?action=list&usergroup=admin&group=No.Such");
}

TEST(ParamTest, WriteSortsTheQueryAndEncodesValues) {
  auto f = Start();
  f.dev->SetParam("root.Image.Overlay.Text", "");
  ASSERT_TRUE(f.h.SetParameter({}, f.device, "Network.Bonjour.Enabled", "no"));
  ASSERT_TRUE(f.h.SetParameter({}, f.device, "root.Image.Overlay.Text", "a b&c"));
  EXPECT_EQ(f.dev->Param("root.Network.Bonjour.Enabled"), "no");
  EXPECT_EQ(f.dev->Param("root.Image.Overlay.Text"), "a b&c");
  auto seen = f.dev->RequestsTo("/tarn-cgi/admin/param.cgi");
  ASSERT_EQ(seen.size(), 2u);
  // Keys sort by byte value, so upper-case "Network" comes before "action", while "root" comes
  // after it. The caller's short name is sent as given, and the device stores it below "root.".
  EXPECT_EQ(seen[0].target, "/tarn-cgi/admin/param.cgi?Network.Bonjour.Enabled=no&action=update");
  EXPECT_EQ(seen[1].target,
            "/tarn-cgi/admin/param.cgi?action=update&root.Image.Overlay.Text=a+b%26c");
}

TEST(ParamTest, Refusals) {
  auto f = Start();
  auto unknown = f.h.SetParameter({}, f.device, "No.Such", "1");
  ASSERT_FALSE(unknown);
  // The device's reply is quoted whole, including its final newline.
  EXPECT_EQ(unknown.error().Message(),
            "at least one parameter could not be set # Error: Error setting 'No.Such' to '1'!\n");

  // The marker is recognised in any letter case.
  f.dev->Refuse("/tarn-cgi/admin/param.cgi", 200, "# ERROR: locked");
  auto upper = f.h.SetParameter({}, f.device, "Image.I0.Enabled", "no");
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().Message(), "at least one parameter could not be set # ERROR: locked");
  // An empty reply carries no marker and counts as success.
  f.dev->Refuse("/tarn-cgi/admin/param.cgi", 200, "");
  EXPECT_TRUE(f.h.SetParameter({}, f.device, "Image.I0.Enabled", "no"));

  // Device errors come back as they are, so callers can tell unavailable from refusing.
  f.dev->Refuse("/tarn-cgi/admin/param.cgi", 503, "busy");
  auto busy = f.h.TryGetParameter({}, f.device, "Image.I0.Enabled");
  ASSERT_FALSE(busy);
  EXPECT_EQ(zemra::StatusCodeOf(busy.error()), 503);
  // Clears the canned reply so that the next request meets the dropped connection instead.
  f.dev->ClearFaults();
  f.dev->Drop("/tarn-cgi/admin/param.cgi", 1);
  auto gone = f.h.SetParameter({}, f.device, "Image.I0.Enabled", "no");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(zemra::IsHTTPConnectionError(gone.error()));
  auto wrong = zemra::NewDevice(f.dev->URL(), "root", "bad");
  auto unauth = f.h.TryGetParameter({}, wrong, "Image.I0.Enabled");
  ASSERT_FALSE(unauth);
  EXPECT_EQ(zemra::StatusCodeOf(unauth.error()), 401);
}

}  // namespace
}  // namespace param
