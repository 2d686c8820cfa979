// The uploader against the simulated back end's core-dump functions and upload target.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "metrics/corecollector/fakes_test.h"
#include "metrics/corecollector/uploader.h"
#include "testing/simcloud/coredumps.h"

namespace corecollector_test {
namespace {

using metrics::corecollector::CoreUploader;
using metrics::corecollector::DumpStream;

// The presign answer read as the gateway client reads it.
errors::Result<metrics::presigner::Presigner> Presign(simcloud::CoreDumpBackEnd& b,
                                                      const metrics::corecollector::Metadata& m) {
  // Calls the back end's handler in-process, so of the two steps just the upload goes through the
  // HTTP client.
  auto r = b.Handle("/artifacts/presign", "POST",
                    nlohmann::json{{"data", {{"metadata", m}, {"type", "coredump"}}}}.dump());
  if (!r) return errors::Fail("no answer");
  // A 429 becomes a flag, not an error, which is why UploadCore can later answer false instead of
  // failing.
  if (r->status == 429) return metrics::presigner::Presigner{.rateLimited = true};
  auto j = nlohmann::json::parse(r->body).at("data");
  return metrics::presigner::Presigner{
      .cepUrl = j["presignedCepUrl"],
      .s3Url = j["presignedS3Url"],
      .SignedHeaders = j["signedHeaders"].get<std::map<std::string, std::string>>()};
}

TEST(SimCloudCoreDumpTest, PresignUploadAndFailures) {
  http::client::GlobalInit();
  auto b = simcloud::CoreDumpBackEnd::Start();
  ASSERT_TRUE(b) << b.error().Message();
  http::client::Options o;
  // The upload target's certificate comes from the back end's own CA, so the client must be given
  // that CA for the handshake to succeed.
  o.ca_pem = (*b)->UploadCACertPEM();
  http::client::Client cloud(o);
  FakeClock clock;
  clock.auto_advance = true;
  metrics::corecollector::Limits limits;
  // The presigned URL points at loopback, so that host must be on the list for the upload to go
  // out.
  limits.upload_allow_hosts = {"127.0.0.1"};
  CoreUploader u([&](std::stop_token, const auto& m) { return Presign(**b, m); },
                 [&](const http::client::Request& r) { return cloud.Do(r); }, limits, clock);
  // Reads the size before the bytes are moved into the reader; afterwards the string no longer has
  // a known length.
  auto dump = [](std::string bytes) {
    auto n = static_cast<int64_t>(bytes.size());
    return DumpStream{std::make_shared<http::client::StringReader>(std::move(bytes)), nullptr, n};
  };
  // The multiplier 13 is odd, so i * 13 cut to a char runs through all 256 byte values, zero
  // included, before it repeats, and a byte out of place shows in the comparison.
  std::string core(300000, '\0');
  for (size_t i = 0; i < core.size(); i++) core[i] = static_cast<char>(i * 13);

  auto up = u.UploadCore({}, dump(core), {{"SiteID", "site-1"}});
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_TRUE(*up);
  auto uploads = (*b)->Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  // EXPECT_EQ would print both 300000-byte bodies on a mismatch.
  EXPECT_TRUE(uploads[0].body == core);
  EXPECT_EQ(uploads[0].target, "/upload/core-1?X-Sig=simsig1");
  EXPECT_EQ(uploads[0].headers["X-Amz-Date"], "20261227T100000Z");
  EXPECT_EQ((*b)->Presigned()[0].at("SiteID"), "site-1");

  (*b)->FailUploads(500, "backend busy");
  up = u.UploadCore({}, dump("x"), {});
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().Message(),
            "Unexpected HTTP status code, 500, received when uploading core. Body: backend busy");

  (*b)->RateLimit(1);
  // A rate limit is a successful result that holds false: nothing failed, yet nothing was sent.
  up = u.UploadCore({}, dump("x"), {});
  ASSERT_TRUE(up);
  EXPECT_FALSE(*up);
  // Still the one upload from the first step, so neither the 500 nor the rate-limited attempt was
  // recorded.
  EXPECT_EQ((*b)->Uploads().size(), 1u);
}

// The choice decides both order and content. The request lists A then C and the choice is C, A, X,
// so the answer is C, A, X; X was not in the request and comes back with an empty firmware
// version.
TEST(SimCloudCoreDumpTest, FilterAnswersTheChoiceInItsOrder) {
  auto b = simcloud::CoreDumpBackEnd::Start();
  ASSERT_TRUE(b);
  (*b)->SetChoice({"C", "A", "X"});
  auto r = (*b)->Handle(
      "/coredumps/filter", "GET",
      R"({"devices":[{"serial_number":"A","firmware_version":"11.1.9"},{"serial_number":"C","firmware_version":"10.9"}]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(nlohmann::json::parse(r->body),
            nlohmann::json::parse(R"({"devices":[{"serial_number":"C","firmware_version":"10.9"},)"
                                  R"({"serial_number":"A","firmware_version":"11.1.9"},)"
                                  R"({"serial_number":"X","firmware_version":""}]})"));
  // A path outside the core-dump functions gives a false result, not a response with an error
  // status.
  EXPECT_FALSE((*b)->Handle("/optin", "GET", ""));
}

}  // namespace
}  // namespace corecollector_test
