// The collector against simulated devices (digest authentication, HTTP and HTTPS) and an
// HTTPS upload target on loopback.
#include "testing/simdevice/simdevice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "http/server.h"
#include "metrics/corecollector/coordinator.h"
#include "metrics/corecollector/fakes_test.h"
#include "testing/certs/certs.h"
#include "testing/eventually/eventually.h"

namespace corecollector_test {
namespace {

using testing_support::Eventually;

// Runs a real collector on its own thread, with in-process gateway answers and a real HTTPS upload
// server. A test creates its devices, calls Start once, waits with Eventually for what it needs,
// then stops and joins run_ before checking the recorded uploads and metadata. The devices belong
// to the test and must live until the thread has ended.
class SimDeviceCollectorTest : public testing::Test {
 protected:
  void SetUp() override {
    http::client::GlobalInit();
    auto ca = certs::NewCA({.common_name = "upload CA"});
    ASSERT_TRUE(ca);
    auto leaf = certs::NewLeaf(
        *ca, {.subject = {.common_name = "127.0.0.1"}, .ip_addresses = {"127.0.0.1"}});
    ASSERT_TRUE(leaf);
    ca_pem_ = ca->cert_pem;
    http::ServerOptions opts;
    opts.tls = http::TLSConfig{.certificate_pem = leaf->cert_pem, .private_key_pem = leaf->key_pem};
    // 8 MiB, enough for the 2 MiB and 4 MiB dumps the tests offer.
    opts.limits.max_body_bytes = 8 << 20;
    // Runs while the test thread polls uploads_, hence the lock. One push to both vectors per
    // request keeps uploads_[i] and dates_[i] a pair.
    auto target = http::Server::Listen(opts, [this](http::Request& r) {
      std::lock_guard l(mu_);
      uploads_.push_back(r.body);
      dates_.push_back(r.headers.Get("X-Amz-Date"));
      return http::Response::Text(200, "");
    });
    ASSERT_TRUE(target) << target.error().Message();
    target_ = std::move(*target);
    writer_ = std::make_shared<RecordingWriter>();
    // The logger is shared by the whole process, so the previous one is kept for TearDown to put
    // back.
    before_ = metrics::qellogger::Current();
    metrics::qellogger::SetLogger(std::make_shared<metrics::qellogger::Logger>(
        std::vector<std::shared_ptr<metrics::qellogger::Writer>>{writer_}));
  }
  void TearDown() override { metrics::qellogger::SetLogger(before_); }

  // Firmware 11.1.9 is the lowest version for which FirmwareHasCorefileID answers true. Of the two
  // flags just fast_boot differs from its default, so the feature diff must be that one name.
  std::unique_ptr<simdevice::SimDevice> Device(std::string serial, bool https) {
    auto d = simdevice::SimDevice::Start({.serial = serial, .https = https});
    EXPECT_TRUE(d);
    (*d)->SetParam("root.Properties.Firmware.Version", "11.1.9");
    (*d)->SetFeatureFlags({{"fast_boot", true, false}, {"same", true, true}});
    return std::move(*d);
  }

  // Fills devices_ before the thread starts, because the collector's device callback copies that
  // vector without a lock. The pointers are read here for serial and URL and not kept.
  void Start(std::vector<simdevice::SimDevice*> devices, bool rate_limited = false) {
    for (auto* d : devices) {
      devices_.push_back(
          {.Serial = d->Serial(),
           .Address = d->URL(),
           .Status = "OK",
           .HTTPSStatus = d->URL().starts_with("https") ? "SUPPORTED" : "NOT_SUPPORTED",
           .FirmwareVersion = "11.1.9",
           .DeviceType = "TARN"});
    }
    metrics::corecollector::GatewayCalls calls{
        .presign = [this, rate_limited](std::stop_token, const metrics::corecollector::Metadata& m)
            -> errors::Result<metrics::presigner::Presigner> {
          std::lock_guard l(mu_);
          // Recorded before the rate-limit check, so a refused dump still leaves its metadata to
          // be counted.
          presigned_for_.push_back(m);
          if (rate_limited) return metrics::presigner::Presigner{.rateLimited = true};
          return metrics::presigner::Presigner{
              .cepUrl = fmt::format("https://127.0.0.1:{}/up?X-Sig=s", target_->Port()),
              .s3Url = "https://s3.example/core",
              .SignedHeaders = {{"x-amz-date", "20261227T100000Z"}}};
        },
        .filter = [](std::stop_token, const std::vector<metrics::apigw::FwVersionDevice>& d)
            -> errors::Result<std::vector<metrics::apigw::FwVersionDevice>> {
          // Reversed, so that listeners started in the order of the answer can be told from
          // listeners started in the order of the device list.
          return std::vector<metrics::apigw::FwVersionDevice>(d.rbegin(), d.rend());
        },
        .put_metrics = [](std::stop_token, std::chrono::milliseconds,
                          const metrics::monitor::MetricData&) -> errors::Status {
          return errors::Ok();
        },
    };
    auto [doer, stream] = metrics::corecollector::Runtime::DeviceDoers();
    metrics::corecollector::Runtime rt{.device_doer = doer, .device_stream_doer = stream};
    http::client::Options cloud_opts;
    // Without the fixture's CA the client would reject the upload server's certificate.
    cloud_opts.ca_pem = ca_pem_;
    cloud_ = std::make_unique<http::client::Client>(cloud_opts);
    rt.cloud = [this](const http::client::Request& r) { return cloud_->Do(r); };
    // Has to match the host in cepUrl above, or the upload would not be let out.
    rt.limits.upload_allow_hosts = {"127.0.0.1"};
    collector_ = std::make_unique<metrics::corecollector::CoreCollector>(
        metrics::corecollector::Parameters{
            .OptIn = [](std::stop_token) -> errors::Result<bool> { return true; },
            .SiteId = "site-1",
            .DeploymentTrack = "stable",
            .OrgBranding =
                [](std::stop_token) -> errors::Result<metrics::metricscollector::Branding> {
              return metrics::metricscollector::Branding{};
            }},
        calls, [this] { return devices_; }, creds_, rt);
    // The jthread hands in its own stop token, so request_stop on run_ is what ends CollectCores.
    run_ = std::jthread([this](std::stop_token st) { collector_->CollectCores(st); });
  }

  // Reads the serial numbers from the log lines in the order they were written. The searched text,
  // from the quote before serial_number to the quote that opens the value, is 17 characters long,
  // so at + 17 is where the serial starts and the next quote ends it.
  std::vector<std::string> Spawned() {
    std::vector<std::string> out;
    for (auto& l : writer_->Lines()) {
      if (l.find("Spawning core collection") == std::string::npos) continue;
      auto at = l.find("\"serial_number\":\"");
      out.push_back(l.substr(at + 17, l.find('"', at + 17) - at - 17));
    }
    return out;
  }

  // Guards uploads_, dates_ and presigned_for_, which callbacks fill while a test may be reading
  // them.
  std::mutex mu_;
  std::vector<std::string> uploads_, dates_;
  std::vector<metrics::corecollector::Metadata> presigned_for_;
  std::string ca_pem_;
  std::unique_ptr<http::Server> target_;
  std::unique_ptr<http::client::Client> cloud_;
  std::shared_ptr<RecordingWriter> writer_;
  std::shared_ptr<const metrics::qellogger::Logger> before_;
  std::vector<metrics::scmodels::Device> devices_;
  // Gives the same login for any serial, valid for one hour from the lookup.
  metrics::device::DeviceCredentialsCache creds_{
      [](const std::string&) -> errors::Result<metrics::device::DeviceCredentials> {
        return metrics::device::DeviceCredentials{
            "root", "pass", std::chrono::system_clock::now() + std::chrono::hours(1)};
      }};
  std::unique_ptr<metrics::corecollector::CoreCollector> collector_;
  // Declared last so that it is destroyed first: the jthread stops and joins before the collector,
  // the credentials and the vectors it uses go away.
  std::jthread run_;
};

TEST_F(SimDeviceCollectorTest, DumpFromAnHttpsDeviceArrivesWithItsMetadata) {
  auto plain = Device("ACCC1", false);
  auto secure = Device("ACCC2", true);
  Start({plain.get(), secure.get()});
  // The back end answered in reverse order: the listeners start so.
  ASSERT_TRUE(Eventually([&] { return Spawned().size() == 2; }));
  EXPECT_EQ(Spawned(), (std::vector<std::string>{"ACCC2", "ACCC1"}));
  // Waits for a poll first, so the dump is offered to a device that a listener has already
  // reached.
  ASSERT_TRUE(Eventually([&] { return secure->CoreDumpPolls() >= 1; }));
  std::string dump(2 << 20, '\0');
  // Each byte is bits 13 to 20 of the product, for example 187 for i = 1, so neighbouring bytes
  // differ in no simple pattern and a misplaced chunk shows.
  for (size_t i = 0; i < dump.size(); i++) dump[i] = static_cast<char>((i * 2654435761u) >> 13);
  secure->OfferCoreDump(dump, "core_99.tgz");
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(mu_);
    return !uploads_.empty();
  }));
  // The server records the body before the collector can log the outcome, so the first wait does
  // not cover this one.
  ASSERT_TRUE(Eventually([&] { return writer_->Has("Upload of coredump was successful!"); }));
  run_.request_stop();
  run_.join();
  // Taken after the join: the presign callback on the collector's side locks mu_ too, and joining
  // while holding it could hang.
  std::lock_guard l(mu_);
  EXPECT_TRUE(uploads_[0] == dump);
  EXPECT_EQ(dates_[0], "20261227T100000Z");
  ASSERT_EQ(presigned_for_.size(), 1u);
  auto& m = presigned_for_[0];
  EXPECT_EQ(m["core_file_id"], "core_99.tgz");
  EXPECT_EQ(m["feature_diff"], "fast_boot");
  // The serial of the device that offered the dump, not of the plain one that was also being
  // polled.
  EXPECT_EQ(m["root.Properties.System.SerialNumber"], "ACCC2");
  EXPECT_EQ(m["architecture"], "aarch64");
  EXPECT_EQ(m["root.Properties.Firmware.Version"], "11.1.9");
  // The track "stable" passed in Start, behind a fixed prefix.
  EXPECT_EQ(m["Env"], "serviceplatform-stable");
  EXPECT_EQ(m["SiteID"], "site-1");
  // The feature flags went over the device's own scheme.
  EXPECT_FALSE(secure->RequestsTo("/tarn-cgi/featureflag.cgi").empty());
  // The query of the presigned URL carries its signature, which must stay out of the log.
  EXPECT_FALSE(writer_->Has("X-Sig"));
}

TEST_F(SimDeviceCollectorTest, RateLimitedDumpIsNotUploaded) {
  auto d = Device("ACCC3", false);
  Start({d.get()}, /*rate_limited=*/true);
  ASSERT_TRUE(Eventually([&] { return d->CoreDumpPolls() >= 1; }));
  // 4 MiB is below the server's 8 MiB limit, so an empty uploads_ cannot be put down to a refused
  // body.
  d->OfferCoreDump(std::string(4 << 20, 'x'), "core_1.tgz");
  ASSERT_TRUE(Eventually([&] { return writer_->Has("Did not upload coredump"); }));
  run_.request_stop();
  run_.join();
  std::lock_guard l(mu_);
  EXPECT_TRUE(uploads_.empty());
  // One dump led to one presign request; the refusal brought no second one before the stop.
  EXPECT_EQ(presigned_for_.size(), 1u);
}

}  // namespace
}  // namespace corecollector_test
