#include "metrics/apigw/client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <nlohmann/json.hpp>

#include "httpclient/client.h"
#include "metrics/apigw/fakes_test.h"
#include "testing/gunzip/gunzip.h"
#include "testing/loopback/peer.h"
#include "testing/memory/memory.h"

namespace metrics::apigw {
namespace {

using namespace std::chrono_literals;

struct FakeSigner : SignedRequestCreator {
  std::atomic<int> onboards{0};
  bool onboard_ok = true;
  errors::Status Authenticate(http::client::Request& req) override {
    req.header.Add("X-Tarn-Qel-Jwt", "token-" + std::to_string(onboards.load()));
    return errors::Ok();
  }
  errors::Status OnboardIfNeeded(std::stop_token) override {
    ++onboards;
    if (!onboard_ok) return errors::Fail("non-200 status code: 500");
    return errors::Ok();
  }
};

struct Fixture {
  std::stop_source stop;
  std::shared_ptr<FakeSigner> signer = std::make_shared<FakeSigner>();
  ScriptedDoer doer;
  FakeClock clock;
  std::mutex mu;
  std::vector<std::string> infos, errs;
  int hook = 0;
  std::unique_ptr<Client> client;

  explicit Fixture(GatewayLimits limits = {}) {
    GatewayConfig cfg{.base_url = "https://metrics.test",
                      .limits = limits,
                      .clock = clock.AsClock(),
                      .on_repeated_onboard_failure = [this] { ++hook; }};
    client = std::make_unique<Client>(
        stop.get_token(), signer, doer.AsDoer(), cfg,
        [this](const std::string& m) {
          std::lock_guard l(mu);
          infos.push_back(m);
        },
        [this](const errors::Error& e) {
          std::lock_guard l(mu);
          errs.push_back(e.Message());
        });
  }
  size_t Retries() {
    size_t n = 0;
    for (auto& m : infos) n += m.rfind("retrying request to ", 0) == 0;
    return n;
  }
};

TEST(GatewayClient, TransportFailuresAreRetriedTwiceWithDoublingWaits) {
  struct Case {
    std::vector<int> script;  // 0: transport failure
    size_t requests, retries;
    std::vector<std::chrono::milliseconds> sleeps;
    bool ok;
  };
  const Case cases[] = {
      {{200}, 1, 0, {}, true},
      {{0, 0, 200}, 3, 2, {500ms, 1000ms}, true},
      {{0, 0, 0}, 3, 3, {500ms, 1000ms}, false},
      {{500}, 1, 0, {}, true},  // an answer: never retried
      {{429}, 1, 0, {}, true},
  };
  for (const auto& tc : cases) {
    Fixture f;
    for (int s : tc.script) f.doer.script.push_back({s, s == 0 ? "" : "{\"HasOptin\":true}"});
    f.doer.fallback = {0, ""};
    auto r = f.client->GetOptInStatus(f.stop.get_token());
    EXPECT_EQ(bool(r), tc.ok) << tc.script.size();
    EXPECT_EQ(f.doer.Count(), tc.requests);
    EXPECT_EQ(f.Retries(), tc.retries);
    EXPECT_EQ(f.clock.sleeps, tc.sleeps);
    if (!tc.ok) {
      ASSERT_EQ(f.errs.size(), 1u);
      EXPECT_EQ(
          f.errs[0].rfind(
              "All attempts fail:\n#1: failed to send data to API Gateway: connection refused", 0),
          0u);
    }
  }
  Fixture f;
  f.doer.script = {{0, ""}, {200, "{}"}};
  ASSERT_TRUE(f.client->GetOptInStatus(f.stop.get_token()));
  EXPECT_EQ(
      f.infos[0],
      "retrying request to https://metrics.test/optin for 0th time: failed to send data to API "
      "Gateway: connection refused");
  EXPECT_EQ(f.infos[1], "Successfully sent data to QEL backend to https://metrics.test/optin");
}

TEST(GatewayClient, StopDuringARetryWaitEnds) {
  Fixture f;
  f.doer.fallback = {0, ""};
  f.stop.request_stop();
  auto r = f.client->ReportDevices(f.stop.get_token(), {"A"});
  ASSERT_FALSE(r);
  EXPECT_EQ(f.doer.Count(), 1u);
}

TEST(GatewayClient, UnauthorizedRegistersOnceAndRetriesOnce) {
  struct Case {
    std::vector<int> script;
    bool onboard_ok;
    int onboards, hook;
    std::string want;  // "" success
  };
  const Case cases[] = {
      {{401, 204}, true, 1, 0, ""},
      {{401, 401}, true, 1, 1, "repeatedly failed to onboard"},
      {{401}, false, 1, 0, "onboarding failed onboarding failed"},
  };
  for (const auto& tc : cases) {
    Fixture f;
    f.signer->onboard_ok = tc.onboard_ok;
    for (int s : tc.script) f.doer.script.push_back({s, ""});
    auto r = f.client->ReportDevices(f.stop.get_token(), {"A", "B"});
    EXPECT_EQ(f.signer->onboards, tc.onboards);
    EXPECT_EQ(f.hook, tc.hook);
    if (tc.want.empty()) {
      EXPECT_TRUE(r);
      // The second pass is a fresh request with fresh headers.
      ASSERT_EQ(f.doer.Count(), 2u);
      EXPECT_EQ(f.doer.requests[1].header.Get("X-Tarn-Qel-Jwt"), "token-1");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), "failed to send: " + tc.want);
    }
    if (tc.hook) {
      EXPECT_TRUE(r.error().Is(ErrRepeatedlyFailedToOnboard));
      EXPECT_EQ(f.errs.back(), "failed repeatedly to onboard");
    }
    if (!tc.onboard_ok) {
      EXPECT_TRUE(r.error().Is(ErrOnboardingFailed));
    }
  }
}

TEST(GatewayClient, EveryBodyIsGzipWithoutContentHeaders) {
  Fixture f;
  f.doer.fallback = {200, "{\"HasOptin\":false}"};
  ASSERT_TRUE(f.client->GetOptInStatus(f.stop.get_token()));
  f.doer.fallback = {200, R"({"devices":[{"serial_number":"A","firmware_version":"1"}]})"};
  auto devs = f.client->GetDevicesToListenCoredumpsOn(f.stop.get_token(), {{"A", "1"}, {"B", "2"}});
  ASSERT_TRUE(devs);
  EXPECT_EQ(*devs, (std::vector<FwVersionDevice>{{"A", "1"}}));
  ASSERT_EQ(f.doer.Count(), 2u);
  for (const auto& r : f.doer.requests) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_FALSE(r.header.Has("Content-Type"));
    EXPECT_FALSE(r.header.Has("Content-Encoding"));
    ASSERT_TRUE(r.body);
  }
  EXPECT_EQ(testing_support::Gunzip(*f.doer.requests[0].body), "");
  EXPECT_EQ(
      testing_support::Gunzip(*f.doer.requests[1].body),
      R"({"devices":[{"serial_number":"A","firmware_version":"1"},{"serial_number":"B","firmware_version":"2"}]})");
  EXPECT_EQ(f.doer.requests[1].url, "https://metrics.test/coredumps/filter");
}

TEST(GatewayClient, OperationStatusTable) {
  {
    Fixture f;  // 404: no branding, the given organisation
    f.doer.fallback = {404, ""};
    auto b = f.client->GetOrgBranding(f.stop.get_token(), "org-9");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->OrganizationId, "org-9");
    EXPECT_EQ(b->Branding, "");
    EXPECT_TRUE(b->ClientIds.empty());
  }
  {
    Fixture f;
    f.doer.fallback = {
        200, R"({"organization_id":"o","endpoint":"e.example","client_ids":["c1","c2"]})"};
    auto b = f.client->GetOrgBranding(f.stop.get_token(), "o");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->Branding, "e.example");
    EXPECT_EQ(b->ClientIds, (std::vector<std::string>{"c1", "c2"}));
    f.doer.fallback = {500, ""};
    auto e = f.client->GetOrgBranding(f.stop.get_token(), "o");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().Message(), "got '500' response code from apigw");
  }
  {
    Fixture f;  // 429: rate limited, and its request cannot be made
    f.doer.fallback = {429, ""};
    auto p = f.client->CoredumpUploadUrl(f.stop.get_token(), {{"serial", "A"}});
    ASSERT_TRUE(p);
    auto req = p->CreateRequest(nullptr);
    ASSERT_FALSE(req);
    EXPECT_EQ(req.error().Message(), "request was rate limited");
    EXPECT_EQ(testing_support::Gunzip(*f.doer.requests[0].body),
              R"({"data":{"metadata":{"serial":"A"},"type":"coredump"}})");
  }
  {
    Fixture f;
    f.doer.fallback = {
        201,
        R"({"data":{"presignedS3Url":"https://s3.test/x","presignedCepUrl":"https://cep.test/y",)"
        R"("signedHeaders":{"x-amz-date":"20260101"}}})"};
    auto p = f.client->CoredumpUploadUrl(f.stop.get_token(), {});
    ASSERT_TRUE(p);
    auto req = p->CreateRequest(nullptr);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->method, "PUT");
    EXPECT_EQ(req->url, "https://cep.test/y");
    EXPECT_EQ(req->header.Get("X-Amz-Date"), "20260101");
  }
  {
    Fixture f;  // 200 where 204 is wanted
    f.doer.fallback = {200, ""};
    auto r = f.client->ReportDevices(f.stop.get_token(), {"A"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "got unknown error code");
    EXPECT_EQ(f.errs, (std::vector<std::string>{"got '200' response code from apigw"}));
    EXPECT_EQ(testing_support::Gunzip(*f.doer.requests[0].body), R"({"serial_numbers":["A"]})");
  }
  {
    Fixture f;  // a 500 whose body still decodes
    f.doer.fallback = {500, R"({"HasOptin":false})"};
    auto r = f.client->GetOptInStatus(f.stop.get_token());
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_EQ(f.errs, (std::vector<std::string>{"got '500' response code from apigw"}));
    f.doer.fallback = {200, "<html>"};
    auto bad = f.client->GetOptInStatus(f.stop.get_token());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message().rfind("opt-in decoding error: ", 0), 0u);
    f.doer.fallback = {200, "null"};  // an empty answer: not opted in
    auto null = f.client->GetOptInStatus(f.stop.get_token());
    ASSERT_TRUE(null) << null.error().Message();
    EXPECT_FALSE(*null);
  }
  {
    Fixture f;
    f.doer.fallback = {500, ""};
    auto r = f.client->PutMetricsData(f.stop.get_token(), {{{"site", "s"}}, {}, "ns"}, 10s);
    EXPECT_TRUE(r);
    EXPECT_LE(f.doer.requests[0].timeout, 10s) << "the consumer's request time-out";
    EXPECT_GT(f.doer.requests[0].timeout, 0s);
    EXPECT_EQ(f.errs,
              (std::vector<std::string>{"PutMetricsData: got '500' response code from apigw"}));
    EXPECT_EQ(
        testing_support::Gunzip(*f.doer.requests[0].body),
        R"({"data":{"metrics":null,"dimensions":[{"name":"site","value":"s"}],"namespace":"ns"}})");
  }
  {
    Fixture f;  // an answer over the limit is refused, not retried
    f.doer.fallback = {200, std::string((1 << 20) + 1, 'x')};
    auto r = f.client->GetOptInStatus(f.stop.get_token());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrAnswerTooLarge));
    EXPECT_EQ(f.doer.Count(), 1u);
  }
}

// A back end whose answer is longer than the bound and then stalls: the client stops reading
// at the bound (it does not wait for the rest) and does not send again.
TEST(GatewayClient, LongAnswerIsCutAtTheBound) {
  const std::string part((1 << 20) + 10, 'x');
  struct Case {
    const char* name;
    std::string reply;
  } cases[] = {
      {"declared length", "HTTP/1.1 200 OK\r\nContent-Length: 4194304\r\n\r\n" + part},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                      fmt::format("{:x}\r\n", part.size()) + part + "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = testing_support::StallingPeer::Start(c.reply);
    ASSERT_TRUE(peer);
    GatewayLimits limits;
    limits.request_timeout = 20s;
    std::stop_source stop;
    auto http = std::make_shared<http::client::Client>();
    std::vector<std::string> errs;
    Client client(
        stop.get_token(), std::make_shared<FakeSigner>(),
        [http](const http::client::Request& r) { return http->Do(r); },
        {.base_url = fmt::format("http://127.0.0.1:{}", (*peer)->port()), .limits = limits},
        [](const std::string&) {}, [&](const errors::Error& e) { errs.push_back(e.Message()); });
    const auto start = std::chrono::steady_clock::now();
    auto r = client.GetOptInStatus(stop.get_token());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrAnswerTooLarge)) << r.error().Message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << "waited for the rest";
    EXPECT_EQ((*peer)->Accepted(), 1);
  }
}

TEST(GatewayClient, DelimitedRecordsAndTheChunkSends) {
  Fixture f;
  f.doer.fallback = {500, ""};
  ASSERT_TRUE(f.client->SendDelimited("0123456789"));
  EXPECT_EQ(f.client->DataChunker().Pending(), 11u);
  auto big = f.client->SendDelimited(std::string(6291456, 'x'));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "Cannot write 6291457 bytes of data");
  http::client::StringReader too_long(std::string(6291456, 'x'));
  EXPECT_EQ(f.client->SendDelimited(too_long).error().Message().rfind("Cannot write ", 0), 0u);
  http::client::StringReader ok("ab");
  ASSERT_TRUE(f.client->SendDelimited(ok));
  EXPECT_EQ(f.client->DataChunker().Pending(), 14u);
  ASSERT_TRUE(f.client->SendLogLine("{\"level\":\"info\"}\n"));
  f.client->Close();
  ASSERT_EQ(f.doer.Count(), 2u);
  std::sort(f.errs.begin(), f.errs.end());
  EXPECT_EQ(f.errs,
            (std::vector<std::string>{"sendDeviceMetrics: got '500' response code from apigw",
                                      "sendLogs: got '500' response code from apigw"}));
  for (const auto& r : f.doer.requests) {
    if (r.url == "https://metrics.test/devicemetrics") {
      EXPECT_EQ(testing_support::Gunzip(*r.body), std::string("0123456789\0ab\0", 14));
    } else {
      EXPECT_EQ(r.url, "https://metrics.test/logs");
      EXPECT_EQ(testing_support::Gunzip(*r.body), "{\"level\":\"info\"}\n");
    }
  }
}

// A device-like document: JSON with repeated keys and changing numbers.
std::string DeviceRecord(size_t bytes, int seed) {
  std::string s = "{\"samples\":[";
  for (int i = 0; s.size() < bytes; ++i) {
    s += fmt::format("{{\"name\":\"cpu.core{}\",\"value\":{},\"ts\":{}}},", i % 8,
                     (i * 7919 + seed) % 10007, 1700000000 + i);
  }
  s.resize(bytes - 2);
  s += "]}";
  return s;
}

TEST(GatewayClient, SilentBackEndKeepsMemoryBoundedAndCountsDrops) {
  std::mutex mu;
  std::condition_variable_any cv;
  int blocked = 0;
  Fixture f;
  // Never answers: each send waits for its stop.
  auto silent = [&](const http::client::Request& r) -> errors::Result<http::client::Response> {
    std::unique_lock l(mu);
    ++blocked;
    cv.notify_all();
    cv.wait(l, r.stop, [] { return false; });
    return errors::Fail(http::client::ErrCanceled);
  };
  GatewayConfig cfg{.base_url = "https://metrics.test", .clock = f.clock.AsClock()};
  auto client =
      std::make_unique<Client>(f.stop.get_token(), f.signer, silent, cfg, nullptr, nullptr);
  const std::string record = DeviceRecord(1 << 20, 1);
  // The resident set, or under a sanitizer (whose shadow memory it counts) the heap in use.
  const size_t before = testing_support::MemoryInUse();
  size_t peak = before;
  for (int i = 0; i < 200; ++i) {  // 200 MiB of records
    ASSERT_TRUE(client->SendDelimited(record));
    peak = std::max(peak, testing_support::MemoryInUse());
  }
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return blocked == 4; }));
  }
  auto& data = client->DataChunker();
  // 5 records of 1 MiB + 1 fit a chunk: 39 handed over, 4 sending, 2 waiting, 33 dropped.
  EXPECT_EQ(data.HandedOver(), 39u);
  EXPECT_EQ(data.Dropped(), 33u);
  EXPECT_LE(data.BuffersHeld(), 1u + 4u + 2u + 1u);
  // Pending, sending, waiting and spare chunks of 6 MiB with their compressed copies.
  RecordProperty("memory_growth_mib", static_cast<int>((peak - before) >> 20));
  EXPECT_LT(peak - before, size_t(120) << 20);
  f.stop.request_stop();
  client.reset();  // the blocked sends see their stop; the senders are joined
}

}  // namespace
}  // namespace metrics::apigw
