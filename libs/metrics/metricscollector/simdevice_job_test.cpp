// The job against a simulated device over the real device client (libcurl, digest).
#include <gtest/gtest.h>

#include "httpclient/client.h"
#include "metrics/metricscollector/job.h"
#include "testing/simdevice/fleet.h"
#include "testing/simdevice/simdevice.h"

namespace metrics {
namespace {

using namespace std::chrono_literals;
using Answer = simdevice::SimDevice::MetricsAnswer;

// Needs no lock, unlike a relayer shared by pooled jobs: these tests call Process one at a time on
// their own thread.
struct Relayer : metricscollector::MessageRelayer {
  std::vector<std::string> docs;
  errors::Status SendForProcessing(std::stop_token, std::string_view d) override {
    docs.emplace_back(d);
    return errors::Ok();
  }
  errors::Status Close() override { return errors::Ok(); }
};

struct Counted : servicemetrics::Emitter {
  // Starts at -1 so that a counter that was never sent cannot pass for one sent with 0.
  double last = -1;
  void Emit(servicemetrics::Metric m) override { last = m.GetValue(); }
};

TEST(SimDeviceJob, AnswersTable) {
  struct Case {
    std::string name;
    Answer answer;
    std::string password;
    std::string want_error_part;  // "" = success
  };
  // The faults surface at different layers. For "oversized" and "short" the client already fails
  // the transfer, so the collector's own limit and length comparison are not reached. A "chunked"
  // answer arrives whole but has no Content-Length, so parsing the empty length fails.
  const std::vector<Case> cases = {
      {"document", Answer::kDocument, "pass", ""},
      {"empty", Answer::kEmpty, "pass", "got zero size data from"},
      {"404", Answer::kNotFound, "pass", "Unexpected HTTP status from device: 404 Not Found"},
      {"oversized", Answer::kOversized, "pass", "response body larger than 1048576 bytes"},
      {"wrong password", Answer::kDocument, "wrong", "Unexpected HTTP status from device: 401"},
      {"short", Answer::kShort, "pass", "transfer closed with 8 bytes remaining to read"},
      {"chunked", Answer::kChunked, "pass", "strconv.ParseInt: parsing \"\": invalid syntax"},
  };
  const size_t max_document = 1024 * 1024;
  for (const auto& c : cases) {
    auto dev = simdevice::SimDevice::Start({.serial = "ACCC8E000042"});
    ASSERT_TRUE(dev) << dev.error().Message();
    (*dev)->SetMetricsDocument("temperature=21\n", c.answer, 2 * max_document);
    auto opts = device::DeviceClientOptions(120s);
    // Makes the client stop reading at the same 1024 * 1024 = 1048576 bytes that the collector
    // allows; this number appears in the expected error.
    opts.max_response_body_bytes = max_document;
    http::client::Client client(opts);
    int fetches = 0;
    // Counts the lookups. The credentials are valid for an hour, so within a case only a refusal
    // can cause a second one.
    device::DeviceCredentialsCache cache([&](const std::string&)
                                             -> errors::Result<device::DeviceCredentials> {
      fetches++;
      return device::DeviceCredentials{"root", c.password, std::chrono::system_clock::now() + 1h};
    });
    device::DeviceProxyClient proxy([&](const http::client::Request& r) { return client.Do(r); },
                                    cache);
    // perf, col and proc keep references to the objects declared before them. The order of
    // declaration matters, since locals are destroyed in reverse and the users must go first.
    duloaccessor::DevicePerformer perf(proxy);
    Counted em;
    servicemetrics::ServiceMetricsCounter counter("ActuallyCollected", em);
    duloaccessor::UnitCollector col(perf, &counter, "orvilex", "", "1.2.3", max_document);
    Relayer relayer;
    metricscollector::Processor proc(relayer, "serviceplatform-stable", "t", col, max_document);
    proc.SetTimestamp("2026-12-27T10:00:00Z");
    workunit::Fields f;
    f.serialNumber = "ACCC8E000042";
    f.address = fmt::format("127.0.0.1:{}", (*dev)->Port());
    f.siteID = "site";
    f.track = deploymenttrack::Track("stable");
    auto st = proc.Process({}, workunit::WorkUnit(f), 90s);
    (void)counter.Send();
    if (c.want_error_part.empty()) {
      ASSERT_TRUE(st) << c.name << ": " << st.error().Message();
      ASSERT_EQ(relayer.docs.size(), 1u);
      // Two newlines follow the body: its own last one and the one the layout adds after it.
      EXPECT_TRUE(
          relayer.docs[0].starts_with("2026-12-27T10:00:00Z\ntemperature=21\n\n----- Context"));
      EXPECT_EQ(em.last, 1);
    } else {
      ASSERT_FALSE(st) << c.name;
      // Only a part is compared, because the full text holds the device's port, which changes from
      // run to run.
      EXPECT_NE(st.error().Message().find(c.want_error_part), std::string::npos)
          << c.name << ": " << st.error().Message();
      EXPECT_TRUE(relayer.docs.empty());
      EXPECT_EQ(em.last, 0) << c.name;
    }
    if (c.name == "wrong password") {
      // The refused credentials are dropped: the next request asks the inventory again.
      (void)proc.Process({}, workunit::WorkUnit(f), 90s);
      // The first request made one lookup and got 401, the second had to make another. Had the
      // cache kept the refused password, the count would still be 1.
      EXPECT_EQ(fetches, 2);
    }
  }
}

// The same faults from devices of a fleet (one relay for all their ports).
TEST(SimDeviceJob, FleetDevicesBreakTheirFraming) {
  // Three devices on two workers, so the devices cannot each have a thread of their own.
  auto fleet = simdevice::Fleet::Start({.count = 3, .worker_threads = 2});
  ASSERT_TRUE(fleet) << fleet.error().Message();
  (*fleet)->Device(0).SetMetricsDocument("temperature=21\n");
  (*fleet)->Device(1).SetMetricsDocument("temperature=21\n", Answer::kShort);
  (*fleet)->Device(2).SetMetricsDocument("temperature=21\n", Answer::kChunked);
  // Client, credentials cache and counter are shared by all three devices, so a broken transfer
  // from one must not disturb the request to the next.
  http::client::Client client(device::DeviceClientOptions(120s));
  device::DeviceCredentialsCache cache(
      [](const std::string&) -> errors::Result<device::DeviceCredentials> {
        return device::DeviceCredentials{"root", "pass", std::chrono::system_clock::now() + 1h};
      });
  device::DeviceProxyClient proxy([&](const http::client::Request& r) { return client.Do(r); },
                                  cache);
  duloaccessor::DevicePerformer perf(proxy);
  Counted em;
  servicemetrics::ServiceMetricsCounter counter("ActuallyCollected", em);
  duloaccessor::UnitCollector col(perf, &counter, "orvilex", "", "1.2.3", 1 << 20);
  Relayer relayer;
  metricscollector::Processor proc(relayer, "serviceplatform-stable", "t", col, 1 << 20);
  const std::vector<std::string> want = {"", "transfer closed with 8 bytes remaining to read",
                                         "strconv.ParseInt: parsing \"\": invalid syntax"};
  // The index ties together the device, its serial and its expected error, so want must keep the
  // order in which the answers were set above.
  for (size_t i = 0; i < want.size(); ++i) {
    workunit::Fields f;
    f.serialNumber = simdevice::FleetSerial(i);
    f.address = fmt::format("127.0.0.1:{}", (*fleet)->Device(i).Port());
    f.siteID = "site";
    f.track = deploymenttrack::Track("stable");
    auto st = proc.Process({}, workunit::WorkUnit(f), 90s);
    if (want[i].empty()) {
      // The message is only evaluated when the check fails, so error() is not called on a success.
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st) << i;
      EXPECT_NE(st.error().Message().find(want[i]), std::string::npos) << st.error().Message();
    }
  }
  (void)counter.Send();
  EXPECT_EQ(relayer.docs.size(), 1u);  // only the whole document
  // Sent once after the loop: one whole document and two failures add up to 1.
  EXPECT_EQ(em.last, 1);
}

}  // namespace
}  // namespace metrics
