/*
 * Runs the handler against a simulated device and checks both the result the caller gets and what
 * the device recorded. Start gives a fresh device and handler, so firmware state, canned replies
 * and request logs do not pass between tests. Within a test they persist, which is why some steps
 * clear faults or the log first. The length and reply-parser tests need no device.
 */
#include "pkg/zemra/firmwaredeploy/firmwaredeploy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/zemra/cgi/helpers_test.h"
#include "testing/simdevice/simdevice.h"

namespace firmwaredeploy {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using Fixture = cgi::SimDeviceFixture<Handler>;

Fixture Start(Options o = {}) {
  return cgi::StartSimDevice([&](std::shared_ptr<cgi::Handler> c) { return Handler(c, o); });
}

// The management form carries the command JSON, so its length follows that body: 1505 - 1000 - 119
// and 1510 - 1000 - 124 both leave 386 bytes of framing for boundary length 60. The older form
// adds 238 bytes whichever way factoryDefault is set.
TEST(FirmwareTest, CommandBodiesAndLengths) {
  EXPECT_EQ(getFirmwareManagementUpgradeCommandBody(true).size(), 124u);
  EXPECT_EQ(getFirmwareManagementUpgradeCommandBody(false).size(), 119u);
  EXPECT_EQ(calculateContentLength(60, 1000, true, false), 1505);
  EXPECT_EQ(calculateContentLength(60, 1000, true, true), 1510);
  EXPECT_EQ(calculateContentLength(60, 1000, false, false), 1238);
  EXPECT_EQ(calculateContentLength(60, 1000, false, true), 1238);
}

TEST(FirmwareTest, Status) {
  auto f = Start();
  auto s = f.h.FirmwareManagementStatus(f.device);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->ActiveFirmwareVersion, "10.12.100");
  EXPECT_EQ(s->InactiveFirmwareVersion, "10.11.50");
  EXPECT_EQ(s->ActiveFirmwarePart, "A");
  EXPECT_TRUE(s->IsCommitted);
  EXPECT_FALSE(s->LastUpgradeAt);
  auto seen = f.dev->RequestsTo("/tarn-cgi/admin/firmwaremanagement.cgi").back();
  EXPECT_EQ(seen.body, R"({"apiVersion":"1.0","method":"status"})");
  EXPECT_EQ(seen.headers.at("content-type"), "application/json");

  const std::string p = "failed to do firmware management command: ";
  // error is matched as a prefix because the parser's own detail follows "unable to unmarshal: ".
  // not_supported is expected only for a 200 reply that does not decode, wrong field types and
  // dates included. The last entry lacks the command prefix: the command itself succeeded and only
  // Data was absent.
  struct Case {
    int status;
    std::string body, error;
    bool not_supported;
  } cases[] = {
      {404, "", p + "unexpected status code: 404", false},
      {200, "<html>", p + "unable to unmarshal: ", true},
      {200, R"({"apiVersion":"1.0","data":{"isCommitted":"true"}})",
       p + "unable to unmarshal: ", true},
      {200, R"({"apiVersion":"1.0","data":{"lastUpgradeAt":"yesterday"}})",
       p + "unable to unmarshal: ", true},
      {200, R"({"apiVersion":"1.0","error":{"code":7,"message":"busy"}})",
       p + "firmwaremanagement.cgi status: busy", false},
      {200, R"({"apiVersion":"1.0"})", "FirmwareManagement returned no Data", false},
  };
  for (const auto& c : cases) {
    f.dev->Refuse("/tarn-cgi/admin/firmwaremanagement.cgi", c.status, c.body);
    auto r = f.h.FirmwareManagementStatus(f.device);
    ASSERT_FALSE(r) << c.body;
    EXPECT_THAT(r.error().Message(), StartsWith(c.error));
    EXPECT_EQ(r.error().Is(ErrFirmwareManagementNotSupported), c.not_supported) << c.body;
  }
  f.dev->Refuse(
      "/tarn-cgi/admin/firmwaremanagement.cgi", 200,
      R"({"apiVersion":"1.0","data":{"isCommitted":false,"lastUpgradeAt":"2024-05-01T10:00:00Z","x":1}})");
  auto t = f.h.FirmwareManagementStatus(f.device);
  ASSERT_TRUE(t) << t.error().Message();
  ASSERT_TRUE(t->LastUpgradeAt);
  EXPECT_EQ(t->LastUpgradeAt->FormatRFC3339(), "2024-05-01T10:00:00Z");
  // The canned reply must go first, so that the call meets the dropped connection; status 0 means
  // no HTTP reply came.
  f.dev->ClearFaults();
  f.dev->Drop("/tarn-cgi/admin/firmwaremanagement.cgi", 1);
  auto gone = f.h.FirmwareManagementStatus(f.device);
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error().Message(), StartsWith(p + "failed to send request: status 0, "));
}

// The device reads the new version from the first line. For "11.0.1" that line is 21 bytes, so n =
// 1000 adds 979 fill bytes; an n below 21 would cut the line itself.
std::string Image(const std::string& version, size_t n) {
  std::string img = "FWIMG version=" + version + "\n";
  img.resize(n, 'f');
  return img;
}

TEST(FirmwareTest, UploadsHaveTheDeclaredLength) {
  // extra is the form's overhead beyond the image, the same figures as for boundary length 60
  // above: 300000 image bytes are declared as 300505, 300510 or 300238.
  struct Case {
    bool management;
    std::string api_version;
    bool factory_default;
    int64_t extra;
    std::string path;
  } cases[] = {
      {true, "1.0", false, 505, "/tarn-cgi/admin/firmwaremanagement.cgi"},
      {true, "1.0", true, 510, "/tarn-cgi/admin/firmwaremanagement.cgi"},
      {false, "1.0", false, 238, "/tarn-cgi/admin/firmwareupgrade.cgi"},
      {true, "", false, 238, "/tarn-cgi/admin/firmwareupgrade.cgi"},  // empty apiVersion: older CGI
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    auto f = Start();
    f.dev->SetFirmwareManagement(c.management, c.api_version);
    const std::string img = Image("11.0.1", 300000);
    http::client::StringReader reader(img);
    auto r =
        f.h.InstallFirmware(f.device, reader, static_cast<int64_t>(img.size()), c.factory_default);
    ASSERT_TRUE(r.status) << r.status.error().Message();
    EXPECT_EQ(r.usedFirmwareManagement, c.path == "/tarn-cgi/admin/firmwaremanagement.cgi");
    auto uploads = f.dev->Uploads();
    ASSERT_EQ(uploads.size(), 1u);
    const auto& u = uploads[0];
    EXPECT_EQ(u.path, c.path);
    EXPECT_TRUE(u.framing_ok) << u.framing_error;
    EXPECT_FALSE(u.chunked);
    EXPECT_EQ(u.declared_length, static_cast<int64_t>(img.size()) + c.extra);
    EXPECT_EQ(u.received_length, img.size() + c.extra);
    ASSERT_FALSE(u.parts.empty());
    EXPECT_EQ(u.parts.back().filename, "fimage");
    EXPECT_EQ(u.parts.back().content_type, "application/octet-stream");
    EXPECT_EQ(u.parts.back().data, img);
    if (r.usedFirmwareManagement) {
      EXPECT_EQ(u.parts[0].data, getFirmwareManagementUpgradeCommandBody(c.factory_default));
    }
    auto fw = f.dev->Firmware();
    EXPECT_EQ(fw.active, "11.0.1");
    EXPECT_EQ(fw.inactive, "10.12.100");
    // A plain management upload stays uncommitted until a commit follows; the older CGI and a
    // factory-default install end up committed at once.
    EXPECT_EQ(fw.committed, !r.usedFirmwareManagement || c.factory_default);
    EXPECT_EQ(f.dev->HasRootPassword(), !c.factory_default);
  }
}

// A refusal must reach the caller as the device's bare message through either API, and
// usedFirmwareManagement must be right even though the install failed.
TEST(FirmwareTest, UploadRefusals) {
  {
    auto f = Start();
    f.dev->RefuseUpgrade("Current firmware is not active.");
    http::client::StringReader reader(Image("11.0.1", 1000));
    auto r = f.h.InstallFirmware(f.device, reader, 1000, false);
    EXPECT_TRUE(r.usedFirmwareManagement);
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().Message(), "Current firmware is not active.");
  }
  {
    auto f = Start();
    f.dev->SetFirmwareManagement(false);
    f.dev->RefuseUpgrade("Firmware image does not match this device.");
    http::client::StringReader reader(Image("11.0.1", 1000));
    auto r = f.h.InstallFirmware(f.device, reader, 1000, false);
    EXPECT_FALSE(r.usedFirmwareManagement);
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().Message(), "Firmware image does not match this device.");
    EXPECT_EQ(f.dev->Firmware().active, "10.12.100");
  }
  {
    auto f = Start();
    f.dev->SetFirmwareManagement(false);
    f.dev->Refuse("/tarn-cgi/admin/firmwareupgrade.cgi", 413, "");
    http::client::StringReader reader(Image("11.0.1", 1000));
    auto r = f.h.InstallFirmware(f.device, reader, 1000, false);
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().Message(), "send FW status code: 413");
  }
}

// Hands out at most 10000 bytes per call and fails once 50000 or more are sent. With a 4096-byte
// buffer that is after 13 reads, 53248 bytes. It never reports a normal end.
class FailingReader : public http::client::Reader {
 public:
  errors::Result<size_t> Read(char* buf, size_t len) override {
    if (sent_ >= 50000) return errors::Fail("image store unreadable");
    size_t n = std::min<size_t>(len, 10000);
    std::memset(buf, 'i', n);
    sent_ += n;
    return n;
  }

 private:
  size_t sent_ = 0;
};

TEST(FirmwareTest, ImageReadFailureAbortsTheUpload) {
  auto f = Start();
  FailingReader reader;
  // The declared 200000 bytes can never be reached, so the device must record no upload and no
  // upgrade. The caller gets the reader's own message, yet the error also counts as a connection
  // error, so that check alone does not prove the device was at fault.
  auto r = f.h.InstallFirmware(f.device, reader, 200000, false);
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.usedFirmwareManagement);
  EXPECT_THAT(r.status.error().Message(), HasSubstr("image store unreadable"));
  EXPECT_TRUE(zemra::IsHTTPConnectionError(r.status.error()));
  EXPECT_TRUE(f.dev->Uploads().empty());
  EXPECT_EQ(f.dev->Firmware().upgrades, 0);
}

TEST(FirmwareTest, CommitRetriesAndRollback) {
  Options fast;
  // Ten waits of the default 20 seconds would hold the test for 200 seconds.
  fast.commitRetryDuration = std::chrono::milliseconds(1);
  auto f = Start(fast);
  auto commits = [&] {
    size_t n = 0;
    // Status, commit and rollback share this path, so commits are told apart by the method in the
    // body. The whole log is counted, hence ClearRequests before each new count.
    for (const auto& r : f.dev->RequestsTo("/tarn-cgi/admin/firmwaremanagement.cgi")) {
      if (r.body.find("\"commit\"") != std::string::npos) ++n;
    }
    return n;
  };
  f.dev->RefuseCommits(-1);
  auto once = f.h.CommitInstall(f.device, false);
  ASSERT_FALSE(once);
  EXPECT_EQ(once.error().Message(), "firmwaremanagement.cgi status: Commit not possible now");
  EXPECT_EQ(commits(), 1u);

  f.dev->ClearRequests();
  // maxCommitAttempts counts the retries after the first try: 10 gives 11 requests. The final
  // error states the number of attempts, not the device's last refusal.
  auto all = f.h.CommitInstall(f.device, true);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().Message(), "failed all 11 attempts");
  EXPECT_EQ(commits(), 11u);

  f.dev->ClearRequests();
  // Two refusals and then a success: three requests, but one commit on the device.
  f.dev->RefuseCommits(2);
  ASSERT_TRUE(f.h.CommitInstall(f.device, true));
  EXPECT_EQ(commits(), 3u);
  EXPECT_EQ(f.dev->Firmware().commits, 1);

  ASSERT_TRUE(f.h.RollbackFirmware(f.device));
  EXPECT_EQ(f.dev->Firmware().active, "10.11.50");
  EXPECT_EQ(f.dev->Firmware().inactive, "10.12.100");
  f.dev->Refuse("/tarn-cgi/admin/firmwaremanagement.cgi", 500, "");
  EXPECT_EQ(f.h.RollbackFirmware(f.device).error().Message(), "unexpected status code: 500");
}

// Exactly one leading space is dropped from a management message, so two leave one. An upgrade
// error starts after the first "Error:", wherever that stands, and ends at a carriage return or
// the next "Error:", so "Error: first Error: second" yields "first " with its trailing space.
TEST(FirmwareTest, ReplyParsers) {
  EXPECT_TRUE(parseManagementErr(R"({"apiVersion":"1.0","method":"upgrade"})"));
  EXPECT_EQ(
      parseManagementErr(R"({"error":{"code":1,"message":" Current firmware is not active."}})")
          .error()
          .Message(),
      "Current firmware is not active.");
  EXPECT_EQ(parseManagementErr(R"({"error":{"code":1,"message":"  two"}})").error().Message(),
            " two");
  EXPECT_FALSE(parseManagementErr("not json"));
  EXPECT_TRUE(parseUpgradeErr("OK\r\n"));
  EXPECT_EQ(
      parseUpgradeErr("Error: Firmware image does not match this device.\rmore").error().Message(),
      "Firmware image does not match this device.");
  EXPECT_EQ(parseUpgradeErr("x Error:no space").error().Message(), "no space");
  EXPECT_EQ(parseUpgradeErr("Error: first Error: second").error().Message(), "first ");
}

}  // namespace
}  // namespace firmwaredeploy
