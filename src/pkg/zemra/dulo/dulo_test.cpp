/*
 * Runs the application platform handler against a simulated device and checks both what the device
 * received and the errors the caller gets. Each test starts its own device, so installed
 * applications and planted faults do not carry over. Faults take the form of canned answers for a
 * path, dropped connections, a package reader that fails midway or a device that is gone. They are
 * replaced or cleared between steps, so the order of steps within a test matters.
 */
#include "pkg/zemra/dulo/dulo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/zemra/cgi/helpers_test.h"
#include "testing/simdevice/simdevice.h"

namespace dulo {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using Fixture = cgi::SimDeviceFixture<Handler>;

// Builds the simulated device, the handler under test and the matching device record together; the
// lambda tells the fixture how to make this package's handler.
Fixture Start() {
  return cgi::StartSimDevice([](std::shared_ptr<cgi::Handler> c) { return New(c); });
}

// The nice name is derived from the name, so "a" gives "a nice" and a test can tell which of the
// two a call returned. Generation defaults to 3, the one Generation3Apps keeps.
simdevice::Application App(std::string name, int id, int generation = 3) {
  simdevice::Application a;
  a.Name = std::move(name);
  a.NiceName = a.Name + " nice";
  a.Vendor = "V";
  a.Version = "1.2";
  a.ApplicationID = id;
  a.Generation = generation;
  return a;
}

TEST(DuloTest, ListDetails) {
  auto f = Start();
  f.dev->SetApplication(App("a", 7));
  f.dev->SetApplication(App("b", 8));
  auto list = f.h.ListDetails({}, f.device);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "a");
  EXPECT_EQ((*list)[0].ApplicationID, 7);
  EXPECT_EQ((*list)[0].NiceName, "a nice");
  EXPECT_EQ((*list)[1].Status, "Stopped");

  const std::string base = f.dev->URL();
  // The first body is well formed and fails by its result alone; the next two fail in parsing, by
  // a non-numeric ID and by a wrong root. The 404 has no body to parse.
  struct Case {
    int status;
    std::string body, error;
  } cases[] = {
      {200, R"(<reply result="error"><application Name="a" ApplicationID="7"/></reply>)",
       "could not detailed list of installed dulos result from " + base},
      {200, R"(<reply result="ok"><application Name="a" ApplicationID="x"/></reply>)",
       "could not parse detailed list data of installed dulos result from " + base +
           ", strconv.ParseInt: parsing \"x\": invalid syntax"},
      {200, R"(<other result="ok"/>)",
       "could not parse detailed list data of installed dulos result from " + base +
           ", expected element type <reply> but have <other>"},
      {404, "", "status 404, failed to get detailed list of installed dulos, " + base},
  };
  for (const auto& c : cases) {
    // A canned answer with status 200 puts the handler's own parsing to the test, not just its
    // status check.
    f.dev->Refuse("/tarn-cgi/applications/list.cgi", c.status, c.body);
    auto r = f.h.ListDetails({}, f.device);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // A result spelled with a capital O counts as success, and a reply without applications is an
  // empty list rather than an error.
  f.dev->Refuse("/tarn-cgi/applications/list.cgi", 200, R"(<reply result="Ok"></reply>)");
  EXPECT_EQ(f.h.ListDetails({}, f.device)->size(), 0u);
  // Removes the canned answer so that the next failure comes from the lost connection.
  f.dev->ClearFaults();
  f.dev->Drop("/tarn-cgi/applications/list.cgi", 1);
  auto gone = f.h.ListDetails({}, f.device);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(zemra::IsHTTPConnectionError(gone.error()));
}

TEST(DuloTest, Control) {
  auto f = Start();
  // The space in the name exercises query escaping: "my app" has to arrive as my+app.
  f.dev->SetApplication(App("my app", 1));
  ASSERT_TRUE(f.h.Start({}, f.device, "my app"));
  EXPECT_EQ(f.dev->Applications()[0].Status, "Running");
  EXPECT_EQ(f.dev->RequestsTo("/tarn-cgi/applications/control.cgi").back().target,
            "/tarn-cgi/applications/control.cgi?action=start&package=my+app");
  ASSERT_TRUE(f.h.Stop({}, f.device, "my app"));
  EXPECT_EQ(f.dev->Applications()[0].Status, "Stopped");
  // The application is stopped at this point, so this also shows that a restart brings a stopped
  // one up.
  ASSERT_TRUE(f.h.Restart({}, f.device, "my app"));
  EXPECT_EQ(f.dev->Applications()[0].Status, "Running");
  ASSERT_TRUE(f.h.Remove({}, f.device, "my app"));
  EXPECT_TRUE(f.dev->Applications().empty());

  // Unescaped, the ampersand would start a new query parameter and cut the package name to
  // "gone/a".
  auto missing = f.h.Stop({}, f.device, "gone/a&b");
  ASSERT_FALSE(missing);
  EXPECT_EQ(zemra::StatusCodeOf(missing.error()), 400);
  EXPECT_EQ(f.dev->RequestsTo("/tarn-cgi/applications/control.cgi").back().target,
            "/tarn-cgi/applications/control.cgi?action=stop&package=gone%2Fa%26b");
  f.dev->Refuse("/tarn-cgi/applications/control.cgi", 500, "");
  auto refused = f.h.Start({}, f.device, "my app");
  ASSERT_FALSE(refused);
  // The URL is expected twice: once inside the command's own text and once appended after it, as
  // in the 404 case of the list test.
  EXPECT_EQ(refused.error().Message(), "status 500, failed to start application \"my app\" in " +
                                           f.dev->URL() + ", " + f.dev->URL());
}

TEST(DuloTest, PackageManager) {
  auto f = Start();
  // Generation 2 has to appear among all items but be left out by Generation3Apps, hence three
  // items and two results below.
  f.dev->SetApplication(App("old", 1, 2));
  f.dev->SetApplication(App("x1", 2, 3));
  f.dev->SetApplication(App("x2", 3, 3));
  auto info = f.h.PackageManagerGetInfo(f.device);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->Items.size(), 3u);
  auto g3 = info->Generation3Apps();
  ASSERT_EQ(g3.size(), 2u);
  EXPECT_EQ(g3[0].ID, "x1");
  EXPECT_EQ(g3[1].ID, "x2");
  EXPECT_EQ(g3[0].String(), "x1 nice");
  EXPECT_EQ(f.dev->RequestsTo("/tarn-cgi/packagemanager.cgi").back().body,
            R"({"apiVersion":"1.0","method":"getInfo"})");

  // Generation is a uint8_t, so 300 must be rejected; a plain narrowing would turn it into 44. A
  // version code in quotes is rejected as well. Missing or null data without an error is a success
  // with no items.
  struct Case {
    int status;
    std::string body, error;  // "" error: success with no items
  } cases[] = {
      {200, R"({"error":{"code":4,"message":"x"}})",
       "cgi returned an error with code 4 and message \"x\""},
      {200, R"({"apiVersion":"1.0","method":"getInfo"})", ""},
      {200, R"({"data":null,"error":null})", ""},
      {200, R"({"data":{"items":[{"generation":300}]}})", "failed to unmarshal response: "},
      {200, R"({"data":{"items":[{"versionCode":"7"}]}})", "failed to unmarshal response: "},
      {200, "not json", "failed to unmarshal response: "},
      {500, "", "failed to do request: status 500, failed to POST to '"},
  };
  for (const auto& c : cases) {
    f.dev->Refuse("/tarn-cgi/packagemanager.cgi", c.status, c.body);
    auto r = f.h.PackageManagerGetInfo(f.device);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.body << ": " << r.error().Message();
      EXPECT_TRUE(r->Items.empty());
    } else {
      ASSERT_FALSE(r) << c.body;
      // Only the start is compared, because the rest carries parser detail or the device's URL.
      EXPECT_THAT(r.error().Message(), StartsWith(c.error));
    }
  }
  PackageManagerGetInfoItem unnamed;
  unnamed.ID = "id-only";
  EXPECT_EQ(unnamed.String(), "id-only");
}

// Streams a big package in pieces; fails after `fail_at` bytes when set.
class PackageReader : public http::client::Reader {
 public:
  PackageReader(std::string data, std::optional<size_t> fail_at = std::nullopt)
      : data_(std::move(data)), fail_at_(fail_at) {}
  // Failure is tested before a piece is copied, so it strikes at a piece boundary. With fail_at
  // 100000 and buffers of at least 4096 bytes, 24 pieces give 98304, the 25th gives 102400, and
  // the next call fails.
  errors::Result<size_t> Read(char* buf, size_t len) override {
    if (fail_at_ && pos_ >= *fail_at_) return errors::Fail("package store unreadable");
    // At the end of the data this is 0, which is how the reader signals that the package is
    // complete.
    size_t n = std::min({len, size_t{4096}, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::optional<size_t> fail_at_;
  size_t pos_ = 0;
};

TEST(DuloTest, StreamedUpload) {
  auto f = Start();
  // The 32-byte first line plus 1 MiB of filler takes at least 257 reads, so the upload cannot
  // pass by handling a single piece.
  std::string pkg = "APP name=streamer version=2.0.1\n" + std::string(1 << 20, 'p');
  PackageReader reader(pkg);
  ASSERT_TRUE(f.h.SendDuloToDevice(f.device, reader, static_cast<int64_t>(pkg.size()),
                                   "streamer_2_0_1.eap"));
  auto uploads = f.dev->Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_TRUE(uploads[0].framing_ok) << uploads[0].framing_error;
  EXPECT_TRUE(uploads[0].chunked);
  ASSERT_EQ(uploads[0].parts.size(), 1u);
  EXPECT_EQ(uploads[0].parts[0].name, "file");
  EXPECT_EQ(uploads[0].parts[0].filename, "streamer_2_0_1.eap");
  EXPECT_EQ(uploads[0].parts[0].content_type, "application/octet-stream");
  // Comparing the whole content shows that no piece was lost, repeated or reordered on its way
  // through the pump.
  EXPECT_EQ(uploads[0].parts[0].data, pkg);
  auto seen = f.dev->RequestsTo("/tarn-cgi/applications/upload.cgi");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_THAT(seen[0].headers.at("content-type"),
              ::testing::MatchesRegex("multipart/form-data; boundary=[0-9a-f]{60}"));
  EXPECT_TRUE(seen[0].authorized);
  ASSERT_EQ(f.dev->Applications().size(), 1u);
  EXPECT_EQ(f.dev->Applications()[0].Version, "2.0.1");
}

TEST(DuloTest, UploadRefusals) {
  auto f = Start();
  const std::string base = f.dev->URL();
  // The number runs to the next colon, so "Error: 5: more" is read as 5, and the space before it
  // is optional. A line break after the number, or no number, makes the value unparseable.
  struct Case {
    int status;
    std::string body, error;
  } cases[] = {
      {200, "OK", ""},
      {200, "Error: 3", "Package too large or disk is full"},
      {200, "Error:2", "Verification failed"},
      {200, "Error: 1", "No valid package"},
      {200, "Error: 5: more", "Package not compatible"},
      {200, "Error: 4", "Unspecified error"},
      {200, "Error: 3\r\n", "Unable to parse error value from response"},
      {200, "Error", "Unable to parse error value from response"},
  };
  for (const auto& c : cases) {
    f.dev->Refuse("/tarn-cgi/applications/upload.cgi", c.status, c.body);
    // A fresh reader for each case, since an upload reads it to the end; 11 is the exact length of
    // this text.
    PackageReader reader("APP name=x\n");
    auto r = f.h.SendDuloToDevice(f.device, reader, 11, "x.eap");
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().Message(),
              "sendDuloToDevice[" + base + "] Deploy error: status 200, " + c.error + ", " + base);
    // The outer error has its own text, so the status code has to be reached through the cause.
    ASSERT_NE(r.error().Cause(), nullptr);
    EXPECT_EQ(zemra::StatusCodeOf(*r.error().Cause()), 200);
  }
  // A status other than 200 is reported by its code alone, without looking for an error value in
  // the body.
  f.dev->Refuse("/tarn-cgi/applications/upload.cgi", 413, "");
  PackageReader reader("APP name=x\n");
  auto too_big = f.h.SendDuloToDevice(f.device, reader, 11, "x.eap");
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().Message(), "send Dulo status code: 413");
}

TEST(DuloTest, ReaderFailureAbortsTheUpload) {
  auto f = Start();
  // The first line is 14 bytes, hence the declared 200014; the reader gives up about halfway.
  PackageReader reader("APP name=half\n" + std::string(200000, 'h'), 100000);
  auto r = f.h.SendDuloToDevice(f.device, reader, 200014, "half.eap");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(),
              StartsWith("sendDuloToDevice[" + f.dev->URL() + "] POST Error: status 0, "));
  // The reader's own message has to survive into the transfer error, or the caller would see just
  // a broken connection.
  EXPECT_THAT(r.error().Message(), HasSubstr("package store unreadable"));
  ASSERT_NE(r.error().Cause(), nullptr);
  EXPECT_TRUE(zemra::IsHTTPConnectionError(*r.error().Cause()));
  // The device never received a complete form: nothing was installed.
  EXPECT_TRUE(f.dev->Uploads().empty());
  EXPECT_TRUE(f.dev->Applications().empty());
}

TEST(DuloTest, UploadToAnUnreachableDeviceEndsThePump) {
  auto f = Start();
  std::string url = f.dev->URL();
  // The URL is copied first because the device that supplies it is destroyed here, leaving nothing
  // to answer.
  f.dev.reset();
  PackageReader reader(std::string(1 << 20, 'z'));
  // With 1 MiB still to send, the pump has data left when the connection fails. That the call
  // returns at all is part of the check: a pump left blocked would hang it.
  auto r = f.h.SendDuloToDevice(zemra::NewDevice(url, "root", "pass"), reader, 1 << 20, "z.eap");
  ASSERT_FALSE(r);
  EXPECT_TRUE(zemra::IsHTTPConnectionError(*r.error().Cause()));
}

}  // namespace
}  // namespace dulo
