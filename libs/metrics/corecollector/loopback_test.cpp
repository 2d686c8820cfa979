// The collector end to end on loopback: a device (plain HTTP) offering one dump, and an HTTPS
// upload target; the dump must arrive byte for byte with the metadata and signed headers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "http/server.h"
#include "metrics/corecollector/coordinator.h"
#include "metrics/corecollector/fakes_test.h"
#include "testing/certs/certs.h"
#include "testing/eventually/eventually.h"

namespace corecollector_test {
namespace {

// Runs the real servers, clients and collector together; the gateway calls, credentials and device
// list are supplied as callbacks. The device answers a poll with the dump, the collector reads its
// properties and flags, asks for a presigned URL and uploads to the HTTPS server.
TEST(CoreCollectorLoopbackTest, DumpArrivesByteForByte) {
  http::client::GlobalInit();
  // 3 MiB is 48 times the 64 KiB buffer set below, so the dump has to pass through while the
  // upload is reading it.
  std::string dump(3 << 20, '\0');
  // The shift makes the steps between bytes uneven: the first values are 0, 16, 32 and 49. The
  // pattern repeats after 2048 bytes.
  for (size_t i = 0; i < dump.size(); i++) dump[i] = static_cast<char>((i * 131) >> 3);

  std::atomic<int> polls{0};
  auto device = http::Server::Listen({}, [&](http::Request& r) -> http::Response {
    if (r.path == "/tarn-cgi/debug/debug.tgz") {
      // The first poll gets the dump and later ones a 504, which sends the listener into its wait
      // instead of offering the same dump again.
      if (polls++ > 0) return http::Response::Text(504, "");
      http::Response resp;
      resp.headers.Set("Content-Disposition", "attachment; filename=\"core_77.tgz\"");
      resp.body = dump;
      return resp;
    }
    if (r.path == "/tarn-cgi/param.cgi") return http::Response::Text(200, kSixLines);
    // The flag's value differs from its default, which is why its name is expected as the feature
    // diff.
    if (r.path == "/tarn-cgi/featureflag.cgi")
      return http::Response::Json(
          200, R"({"data":{"flags":[{"name":"f1","value":true,"defaultValue":false}]}})");
    return http::Response::Text(404, "");
  });
  ASSERT_TRUE(device) << device.error().Message();

  auto ca = certs::NewCA({.common_name = "upload CA"});
  ASSERT_TRUE(ca);
  auto leaf =
      certs::NewLeaf(*ca, {.subject = {.common_name = "127.0.0.1"}, .ip_addresses = {"127.0.0.1"}});
  ASSERT_TRUE(leaf);
  std::mutex mu;
  std::string got_body, got_date, got_path;
  http::ServerOptions opts;
  opts.tls = http::TLSConfig{.certificate_pem = leaf->cert_pem, .private_key_pem = leaf->key_pem};
  // Must stay above the dump's 3 MiB, as the server collects the whole body before the handler
  // sees it.
  opts.limits.max_body_bytes = 8 << 20;
  auto target = http::Server::Listen(opts, [&](http::Request& r) {
    // The handler runs on the server's side while the test polls these strings, so both take the
    // lock.
    std::lock_guard l(mu);
    got_body = r.body;
    got_date = r.headers.Get("X-Amz-Date");
    got_path = r.target;
    return http::Response::Text(200, "");
  });
  ASSERT_TRUE(target) << target.error().Message();

  http::client::Options cloud_opts;
  cloud_opts.ca_pem = ca->cert_pem;
  http::client::Client cloud(cloud_opts);

  // Guards what the gateway callbacks record, apart from the lock for the upload target's strings.
  std::mutex gw;
  metrics::corecollector::Metadata presigned_for;
  std::vector<std::string> metric_names;
  metrics::corecollector::GatewayCalls calls{
      .presign = [&](std::stop_token, const metrics::corecollector::Metadata& m)
          -> errors::Result<metrics::presigner::Presigner> {
        std::lock_guard l(gw);
        presigned_for = m;
        // The upload is expected at cepUrl, which points to the local target; s3Url is a
        // placeholder host. The signed header has to reach the target unchanged.
        return metrics::presigner::Presigner{
            .cepUrl = fmt::format("https://127.0.0.1:{}/up/core?X-Sig=s", (*target)->Port()),
            .s3Url = "https://s3.example/core",
            .SignedHeaders = {{"x-amz-date", "20261227T100000Z"}}};
      },
      .filter = [](std::stop_token, const std::vector<metrics::apigw::FwVersionDevice>& d)
          -> errors::Result<std::vector<metrics::apigw::FwVersionDevice>> { return d; },
      .put_metrics = [&](std::stop_token, std::chrono::milliseconds,
                         const metrics::monitor::MetricData& d) -> errors::Status {
        std::lock_guard l(gw);
        for (auto& m : d.Metrics) metric_names.push_back(m.Name);
        return errors::Ok();
      },
  };
  metrics::device::DeviceCredentialsCache creds(
      [](const std::string&) -> errors::Result<metrics::device::DeviceCredentials> {
        return metrics::device::DeviceCredentials{
            "root", "pass", std::chrono::system_clock::now() + std::chrono::hours(1)};
      });
  auto [doer, stream] = metrics::corecollector::Runtime::DeviceDoers();
  metrics::corecollector::Runtime rt{
      .device_doer = doer,
      .device_stream_doer = stream,
      .cloud = [&](const http::client::Request& r) { return cloud.Do(r); },
  };
  // The presigned URL's host is the loopback address, so it has to be listed here.
  rt.limits.upload_allow_hosts = {"127.0.0.1"};
  rt.limits.buffer_bytes = 64 * 1024;
  // A short flush interval brings the metrics to put_metrics while the test is still waiting for
  // them.
  rt.metrics_flush = std::chrono::milliseconds(50);
  metrics::corecollector::CoreCollector collector(
      {.OptIn = [](std::stop_token) -> errors::Result<bool> { return true; },
       .OrgId = "org-1",
       .SiteId = "site-1",
       .DeploymentName = "prod",
       .DeploymentTrack = "stable",
       .OrgBranding = [](std::stop_token) -> errors::Result<metrics::metricscollector::Branding> {
         return metrics::metricscollector::Branding{"ep.example", {"c1"}};
       }},
      calls,
      [&] {
        return std::vector<metrics::scmodels::Device>{
            {.Serial = "ACCC1",
             .Address = fmt::format("http://127.0.0.1:{}/", (*device)->Port()),
             .Status = "OK",
             .HTTPSStatus = "NOT_SUPPORTED",
             .FirmwareVersion = "11.1.9",
             .DeviceType = "TARN"}};
      },
      creds, rt);
  // Declared after everything the collector refers to, so it is destroyed first: when an assertion
  // returns early, the thread is stopped and joined while those objects still exist.
  std::jthread run([&](std::stop_token st) { collector.CollectCores(st); });

  ASSERT_TRUE(testing_support::Eventually([&] {
    std::lock_guard l(mu);
    return got_body.size() == dump.size();
  }));
  // The body reaches the target before the upload has returned to the listener, so the duration
  // metric is awaited separately before stopping.
  ASSERT_TRUE(testing_support::Eventually([&] {
    std::lock_guard l(gw);
    return std::find(metric_names.begin(), metric_names.end(), "CoreLoadDuration") !=
           metric_names.end();
  }));
  // The listener stays active after delivering a dump; it is gone once the collector has been
  // stopped and joined.
  EXPECT_EQ(collector.ActiveListeners(), 1u);
  run.request_stop();
  run.join();
  EXPECT_EQ(collector.ActiveListeners(), 0u);
  std::lock_guard l(mu);
  // Compared as a boolean so that a mismatch does not print 3 MiB of bytes.
  EXPECT_TRUE(got_body == dump);
  EXPECT_EQ(got_date, "20261227T100000Z");
  EXPECT_EQ(got_path, "/up/core?X-Sig=s");
  std::lock_guard g(gw);
  EXPECT_EQ(presigned_for["core_file_id"], "core_77.tgz");
  EXPECT_EQ(presigned_for["feature_diff"], "f1");
  EXPECT_EQ(presigned_for["Env"], "serviceplatform-stable");
  EXPECT_EQ(presigned_for["root.Properties.System.SerialNumber"], "ACCC1");
  EXPECT_THAT(metric_names, testing::IsSupersetOf({"CoreDumpActiveListeners", "CoreDumpRegistered",
                                                   "CoreLoadDuration"}));
}

}  // namespace
}  // namespace corecollector_test
