// Run against a scripted metrics back end (a doer) and scripted devices: the order of the
// start, what reaches the back end, the retry of the gateway's creation, the stop on a
// repeated refusal, and that a stop ends every task.
#include "metrics/service/service.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "testing/eventually/eventually.h"
#include "testing/gunzip/gunzip.h"
#include "testing/tempdir/tempdir.h"

namespace metrics::service {
namespace {

using namespace std::chrono_literals;
using testing_support::Eventually;

// The back end: answers by path, keeps every request's path and unpacked body.
struct BackEnd {
  // Guards status and got. hang is read before this lock is taken, so a test sets it before Run
  // starts.
  std::mutex mu;
  std::map<std::string, int> status;  // by path; default 200 (204 for /devices)
  bool optin = true;
  // A negative value turns refusals off. With 1, the first request is served and from the second
  // on every path but /onboard gets 401, because the current request is already counted in got.
  int refuse_from = -1;
  std::string hang;             // requests to this path wait for their stop
  std::atomic<int> hanging{0};  // answers 401 to every path but /onboard once this many were served
  std::vector<std::pair<std::string, std::string>> got;

  static std::string PathOf(const std::string& url) {
    auto p = url.find('/', url.find("//") + 2);
    return p == std::string::npos ? "/" : url.substr(p);
  }
  apigw::Doer AsDoer() {
    return [this](const http::client::Request& r) -> errors::Result<http::client::Response> {
      auto path = PathOf(r.url);
      if (!hang.empty() && path == hang) {
        // Counted before the wait, so a test can see that the request has arrived. mu is not held
        // here, and other paths are still answered in the meantime.
        hanging++;
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock w(m);
        cv.wait(w, r.stop, [] { return false; });
        return errors::Fail("canceled");
      }
      std::lock_guard l(mu);
      std::string body = r.body.value_or("");
      // The registration body is kept as sent. A body that does not unpack is stored as a marker
      // text, so the test's check of the content fails instead of this handler.
      if (path != "/onboard") body = testing_support::Gunzip(body).value_or("<not gzip>");
      got.emplace_back(path, body);
      http::client::Response resp;
      resp.status_code = path == "/devices" ? 204 : 200;
      // A status set for the path replaces the default, and a refusal replaces both.
      if (auto it = status.find(path); it != status.end()) resp.status_code = it->second;
      if (path != "/onboard" && refuse_from >= 0 && static_cast<int>(got.size()) > refuse_from)
        resp.status_code = 401;
      if (path == "/optin") resp.body = nlohmann::json{{"HasOptin", optin}}.dump();
      if (path == "/client_ids/org")
        resp.body =
            R"({"organization_id":"org-1","endpoint":"brand.example","client_ids":["c1","c2"]})";
      return resp;
    };
  }
  // Returns copies made under the lock, so a test can walk them while the service keeps sending.
  std::vector<std::string> Bodies(const std::string& path) {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (auto& [p, b] : got)
      if (p == path) out.push_back(b);
    return out;
  }
  size_t Count() {
    std::lock_guard l(mu);
    return got.size();
  }
};

// Keeps the service's log lines (their messages).
struct Lines : qellogger::Writer {
  std::mutex mu;
  std::vector<std::string> msgs;
  errors::Status Write(std::string_view line) override {
    // Parsing also checks that the line is valid JSON. A line without a message is kept as an
    // empty string.
    auto j = nlohmann::json::parse(line);
    std::lock_guard l(mu);
    msgs.push_back(j.value("message", ""));
    return errors::Ok();
  }
  bool Has(const std::string& part) {
    std::lock_guard l(mu);
    for (auto& m : msgs)
      if (m.find(part) != std::string::npos) return true;
    return false;
  }
  // An absent part gives SIZE_MAX, which is never less than the index of a line that was found.
  size_t IndexOf(const std::string& part) {
    std::lock_guard l(mu);
    for (size_t i = 0; i < msgs.size(); ++i)
      if (msgs[i].find(part) != std::string::npos) return i;
    return SIZE_MAX;
  }
};

// Short waits (retries) pass at once; waits of an hour or more last until stop.
struct Clock {
  std::mutex mu;
  std::vector<std::chrono::milliseconds> sleeps;
  // Only the sleep is scripted; now is the real time. The sleep keeps a pointer to this object,
  // which therefore has to outlive Run.
  apigw::Clock AsClock() {
    return {.now = [] { return std::chrono::system_clock::now(); },
            .sleep =
                [this](std::chrono::milliseconds d, std::stop_token st) {
                  {
                    // Recorded before the wait, and the lock is released again, so Count can see a
                    // sleep that is still going on.
                    std::lock_guard l(mu);
                    sleeps.push_back(d);
                  }
                  // True stands for a wait that ran its full length, false for a stop. 7 min pass
                  // at once, while exactly 1 h, the default reporting interval, already blocks
                  // below.
                  if (d < 1h) return !st.stop_requested();
                  std::mutex m;
                  std::condition_variable_any cv;
                  std::unique_lock l(m);
                  cv.wait(l, st, [] { return false; });
                  return false;
                }};
  }
  size_t Count(std::chrono::milliseconds d) {
    std::lock_guard l(mu);
    return std::count(sleeps.begin(), sleeps.end(), d);
  }
};

// The device: its data call answers the document without a challenge.
errors::Result<http::client::Response> DeviceAnswer(const http::client::Request& r) {
  http::client::Response resp;
  resp.status_code = 200;
  resp.status = "200 OK";
  resp.body = "temperature=21\n";
  resp.header.Set("Content-Length", std::to_string(resp.body.size()));
  // Any other path gets 404, though with the same body.
  if (r.url.find("/local/orvilex/getdata.cgi") == std::string::npos) resp.status_code = 404;
  return resp;
}

// Run's callbacks point into this object, so a test that starts a thread joins it before the
// fixture goes out of scope.
struct Fixture {
  testing_support::TempDir dir;
  BackEnd back;
  Clock clock;
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
  std::atomic<int> signed_requests{0};
  // S2 stands before S1 so that a sorted report would show. OLD has firmware 6.50.0, just below
  // the eligible versions, and must not turn up anywhere.
  std::vector<device::Device> devices = {
      {"S2", "http://10.0.0.2/", "UNKNOWN", "10.12.1", "root", "pass", "TARN"},
      {"S1", "http://10.0.0.1/", "UNKNOWN", "10.12.1", "root", "pass", "TARN"},
      {"OLD", "http://10.0.0.3/", "UNKNOWN", "6.50.0", "root", "pass", "TARN"},
  };

  // The 20 ms flush periods make data, logs and statistics arrive while a test is waiting for
  // them. The round of 60 min keeps a second round out of a test, and the collection period of 0
  // is the smallest that Run accepts.
  Options Opts() {
    Options o;
    o.base_url = "https://metrics.test";
    o.key_dir = dir.str();
    o.clock = clock.AsClock();
    o.limits.data_flush_period = 20ms;
    o.limits.logs_flush_period = 20ms;
    o.stats_flush = 20ms;
    o.workers = 2;
    o.device_doer = DeviceAnswer;
    o.durations = [] { return errors::Result<Durations>(Durations{60min, 0min}); };
    return o;
  }
  errors::Status Run(std::stop_token stop, Options o) {
    auto getter = std::make_shared<const device::DeviceCredsClient>(
        [this] { return devices; },
        [this](const std::string& s) -> std::optional<device::Device> {
          for (auto& d : devices)
            if (d.SerialNumber == s) return d;
          return std::nullopt;
        });
    return service::Run(
        stop,
        [this](std::stop_token, http::client::Header& h) {
          // Counts how often the service asks the host to sign; one registration needs one
          // signature.
          signed_requests++;
          h.Set("X-Tarn-Qlx-Site-Jwt", "site-token");
          return errors::Ok();
        },
        getter, back.AsDoer(), lines, true,
        RunConfig{"dev", "org-1", "site-1", "stable", false, "", "9.1.0"}, o);
  }
};

TEST(MetricsServiceRun, CollectsReportsAndStopsEveryTask) {
  Fixture f;
  std::stop_source stop;
  errors::Status result;
  // Run blocks until its stop, so it gets a thread; result may only be read after the join.
  std::thread t([&] { result = f.Run(stop.get_token(), f.Opts()); });

  // The eligible devices (firmware 6.50.1 and later) in the getter's order.
  ASSERT_TRUE(Eventually([&] { return !f.back.Bodies("/devices").empty(); }));
  EXPECT_EQ(nlohmann::json::parse(f.back.Bodies("/devices")[0])["serial_numbers"],
            nlohmann::json({"S2", "S1"}));
  // Both documents, in one or more chunks.
  auto records = [&] {
    size_t n = 0;
    // Each document ends in a zero byte, so the zero bytes give the number of documents however
    // they are spread over chunks.
    for (auto& b : f.back.Bodies("/devicemetrics")) n += std::count(b.begin(), b.end(), '\0');
    return n;
  };
  // Exactly two, one each for S2 and S1; a document from OLD would make it three.
  ASSERT_TRUE(Eventually([&] { return records() == 2; }));
  for (auto& b : f.back.Bodies("/devicemetrics"))
    EXPECT_NE(b.find("temperature=21"), std::string::npos);
  ASSERT_TRUE(Eventually([&] {
    for (auto& b : f.back.Bodies("/servicemetrics"))
      if (b.find("ActuallyCollected") != std::string::npos) return true;
    return false;
  }));
  ASSERT_TRUE(Eventually([&] { return !f.back.Bodies("/logs").empty(); }));

  // Requested only after devices, documents, statistics and logs have all been seen, so the stop
  // meets a service with every task at work.
  stop.request_stop();
  t.join();
  EXPECT_TRUE(result) << result.error().Message();
  // The start in its order, the cloud logger after the gateway.
  EXPECT_LT(f.lines->IndexOf(
                "TarnMetricsService, SC version 9.1.0 initializing (at org=org-1, site=site-1)"),
            f.lines->IndexOf("Running TarnMetricsService, SC version: 9.1.0 (dev/stable)"));
  EXPECT_TRUE(f.lines->Has("OrganizationID is: org-1"));
  EXPECT_TRUE(f.lines->Has("ClientIDs for this organization are: [c1 c2]"));
  EXPECT_TRUE(f.lines->Has("Branding for this organization is: brand.example"));
  // One registration served the whole run; the later requests did not register again.
  EXPECT_EQ(f.back.Bodies("/onboard").size(), 1u);
  EXPECT_EQ(f.signed_requests, 1);
}

TEST(MetricsServiceRun, AStopEndsARequestTheBackEndNeverAnswers) {
  Fixture f;
  f.back.hang = "/devices";
  std::stop_source stop;
  std::thread t([&] { (void)f.Run(stop.get_token(), f.Opts()); });
  // Waits until the request is really being held, so that the stop meets it in flight.
  ASSERT_TRUE(Eventually([&] { return f.back.hanging > 0; }));
  stop.request_stop();
  t.join();  // returns: the reporter's request saw the stop
}

TEST(MetricsServiceRun, InvalidDurationsFailBeforeAnythingIsSent) {
  Fixture f;
  auto o = f.Opts();
  // The function itself fails here, and Run has to hand its error on unchanged.
  o.durations = [] {
    return errors::Result<Durations>(tl::unexpected(
        errors::Error("COLLECTION_PERIOD_MIN may not be larger than WORKER_ROUND_WAIT_MIN")));
  };
  // An empty token can never be stopped, so Run has to return by itself, on this thread.
  auto st = f.Run({}, o);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "COLLECTION_PERIOD_MIN may not be larger than WORKER_ROUND_WAIT_MIN");
  // Counts every path, so not even a registration was tried.
  EXPECT_EQ(f.back.Count(), 0u);
}

// A round of 0 minutes would tick without pause and never see the stop.
TEST(MetricsServiceRun, EmptyOrNegativeRoundsAreRefused) {
  // The first two fail on the round, 0 and -5. The third has a valid round of 60 and fails on its
  // collection period of -1 alone, which shows that both values are checked.
  for (auto d : {Durations{std::chrono::minutes(0), std::chrono::minutes(0)},
                 Durations{std::chrono::minutes(-5), std::chrono::minutes(-5)},
                 Durations{std::chrono::minutes(60), std::chrono::minutes(-1)}}) {
    Fixture f;
    auto o = f.Opts();
    o.durations = [d] { return errors::Result<Durations>(d); };
    auto st = f.Run({}, o);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find("invalid durations"), std::string::npos);
    EXPECT_EQ(f.back.Count(), 0u);
  }
}

TEST(MetricsServiceRun, GatewayCreationIsRetriedAfterTheWait) {
  Fixture f;
  {
    std::lock_guard l(f.back.mu);
    f.back.status["/onboard"] = 500;
  }
  auto o = f.Opts();
  // Under an hour, so the test clock lets it pass at once, and unlike the default, so the sleep
  // below and the count at the end can recognise it.
  o.gateway_retry = 7min;
  // The second creation finds the back end taking the key.
  o.clock.sleep = [&, inner = o.clock.sleep](std::chrono::milliseconds d, std::stop_token st) {
    if (d == 7min) {
      std::lock_guard l(f.back.mu);
      f.back.status.erase("/onboard");
    }
    return inner(d, st);
  };
  std::stop_source stop;
  std::thread t([&] { (void)f.Run(stop.get_token(), o); });
  ASSERT_TRUE(Eventually([&] { return f.lines->Has("Running TarnMetricsService"); }));
  stop.request_stop();
  t.join();
  // One wait lies between two registrations, the first answered with 500 and the second with 200.
  EXPECT_EQ(f.clock.Count(7min), 1u);
  EXPECT_EQ(f.back.Bodies("/onboard").size(), 2u);
  EXPECT_TRUE(f.lines->Has(
      "Failed to create MetricsCollector (non-200 status code: 500). Will retry in five minutes."));
}

TEST(MetricsServiceRun, ARepeatedRefusalStopsTheService) {
  Fixture f;
  f.back.refuse_from = 1;         // after the registration, every request is refused
  auto st = f.Run({}, f.Opts());  // returns by itself
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(apigw::ErrRepeatedlyFailedToOnboard)) << st.error().Message();
  EXPECT_TRUE(f.lines->Has("failed repeatedly to onboard"));
  // The back end records refused requests too, so an empty list means that no device data was even
  // sent.
  EXPECT_TRUE(f.back.Bodies("/devicemetrics").empty());
}

TEST(MetricsServiceRun, StopDuringTheGatewayRetryEndsRun) {
  Fixture f;
  {
    std::lock_guard l(f.back.mu);
    f.back.status["/onboard"] = 500;
  }
  auto o = f.Opts();
  o.gateway_retry = 2h;  // a wait that lasts until stop
  std::stop_source stop;
  // Starts as a failure, so the check at the end passes only if Run has returned a success.
  errors::Status result = errors::Fail("not returned");
  std::thread t([&] { result = f.Run(stop.get_token(), o); });
  // The sleep is recorded as it begins, so the stop comes during the retry wait or just before it;
  // either way Run must end.
  ASSERT_TRUE(Eventually([&] { return f.clock.Count(2h) == 1; }));
  stop.request_stop();
  t.join();
  EXPECT_TRUE(result);
  // The line follows the creation of the gateway client, so its absence shows that Run left from
  // the retry loop.
  EXPECT_FALSE(f.lines->Has("Running TarnMetricsService"));
}

}  // namespace
}  // namespace metrics::service
