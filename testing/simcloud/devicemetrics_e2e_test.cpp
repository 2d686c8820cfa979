// The built executable, provisioned by the simulated cloud on "stable", runs the metrics
// service against the simulated metrics back end and five simulated site devices: one
// registration, each device's document, the device report, the round's service metrics and
// the filtered log lines. Opted out, no device is asked for its document; with every token
// refused the service stops, the controller goes on, and the service starts anew.
#include <gtest/gtest.h>

#include <cctype>

#include "testing/netns/isolated.h"
#include "testing/simcloud/e2e.h"
#include "testing/simcloud/metrics.h"
#include "testing/simcloud/seed.h"
#include "testing/simdevice/fleet.h"

namespace simcloud {
namespace {

// Runs during static initialisation, before any test body; each test then checks ok() and skips
// with the reason if isolation is not available.
static auto* const kIsolatedMetrics = netns::IsolateTestProcess();

constexpr const char* kOrg = "5b0c7e1a-2d4f-4a6b-8c9d-0e1f2a3b4c5d";
constexpr const char* kSite = "6c1d8f2b-3e5a-4b7c-9d0e-1f2a3b4c5d6e";
constexpr int kDevices = 5;
// 31 bytes: 17 in the first line and 14 in the second, newlines included. The round test derives
// the expected DataFromDeviceSize from this length.
constexpr const char* kDocument = "temperature=\"21\"\nuptime=\"3600\"\n";

// The environment the tests share. SetUp must succeed before Run, which reads the back end's
// address and CA; tests declare the process after this struct, so it is destroyed before the
// servers it talks to.
struct MetricsSite {
  ProvisionedSite site;
  std::unique_ptr<MetricsBackEnd> back;
  std::unique_ptr<simdevice::Fleet> fleet;

  void SetUp() {
    site.SetUp(kOrg, kSite);
    // A fatal assertion only leaves the function it is in, so the failure has to be checked here,
    // and again by each test after SetUp.
    if (::testing::Test::HasFatalFailure()) return;
    // Needs the provisioned site, because the back end is given the certificate the simulated
    // cloud signed last.
    auto b = MetricsBackEnd::Start(
        {.site_cert_pem = site.cloud->LastSigned().mqtt, .site_id = kSite, .org_id = kOrg});
    ASSERT_TRUE(b) << b.error().Message();
    back = std::move(*b);
    back->SetBranding(nlohmann::json{
        {"organization_id", kOrg}, {"endpoint", "brand.example"}, {"client_ids", {"c1"}}});
    auto f = simdevice::Fleet::Start({.count = kDevices, .device = [](std::size_t i) {
                                        simdevice::Options o;
                                        o.serial = simdevice::FleetSerial(i);
                                        return o;
                                      }});
    ASSERT_TRUE(f) << f.error().Message();
    fleet = std::move(*f);
    // The devices are written to the store before the executable starts, in fleet order, which is
    // also the order the device report is compared with.
    WriteStore(site.dir.path(), [&](auto& tx) {
      for (int i = 0; i < kDevices; ++i) {
        auto& dev = fleet->Device(i);
        dev.SetMetricsDocument(kDocument);
        tx.MustPut(ReachableSiteDevice(dev.Serial(), dev.URL(), dev.Port(), "10.12.100"));
      }
    });
  }

  // Starts the executable with both metrics URLs on the simulated back end and with short delays,
  // so that a round and its flushes fall within the time a test waits.
  std::unique_ptr<testing_support::Process> Run(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env = {
        {"TARN_SC_METRICS_URL_PROD", back->BaseURL()},
        {"TARN_SC_METRICS_URL_DEV", back->BaseURL()},
        {"TARN_SC_METRICS_START_DELAY", "10ms"},
        {"TARN_SC_METRICS_DATA_FLUSH", "200ms"},
        {"TARN_SC_METRICS_LOGS_FLUSH", "200ms"},
        {"TARN_SC_METRICS_STATS_FLUSH", "200ms"},
        {"COLLECTION_PERIOD_MIN", "0"},  // every job of the round at once
    };
    // Assignment lets a test's value replace a default of the same name; insert would keep the
    // default.
    for (auto& [k, v] : extra) env[k] = v;
    return site.Run(env, back->CACertPEM());
  }

  // Sums the document requests over the whole fleet, so 0 means that no device was asked.
  int DataCalls() {
    int n = 0;
    for (int i = 0; i < kDevices; ++i)
      n += static_cast<int>(fleet->Device(i).RequestsTo("/local/orvilex/getdata.cgi").size());
    return n;
  }
};

// The value of the named service metric in the "qel/mc" bodies so far; -1 when none.
double MetricValue(const MetricsBackEnd& back, const std::string& name) {
  // Later bodies overwrite earlier ones, so the result is the latest value sent, not a sum. Since
  // -1 also stands for a missing metric, a wait for a count cannot pass before the metric arrives.
  double v = -1;
  for (const auto& body : back.ServiceMetrics()) {
    const auto& data = body["data"];
    if (data.value("namespace", "") != "qel/mc" || !data["metrics"].is_array()) continue;
    for (const auto& m : data["metrics"])
      if (m.value("name", "") == name) v = m.value("value", -1.0);
  }
  return v;
}

TEST(DeviceMetricsEndToEnd, OneRoundReachesTheBackEnd) {
  if (!kIsolatedMetrics->ok()) SC_SKIP_MISSING() << kIsolatedMetrics->why();
  MetricsSite m;
  m.SetUp();
  if (HasFatalFailure()) return;
  auto log = m.site.Log();
  auto p = m.Run();

  ASSERT_TRUE(Eventually([&] { return m.back->Records().size() >= kDevices; }))
      << ::testing::PrintToString(m.back->Refusals()) << LogNote(log);
  // Records, service metrics, the device report and log lines arrive separately, so each is
  // awaited before the process is stopped.
  ASSERT_TRUE(Eventually([&] {
    return MetricValue(*m.back, "ActuallyCollected") == kDevices &&
           !m.back->ReportedDevices().empty();
  })) << LogNote(log);
  ASSERT_TRUE(Eventually([&] { return !m.back->LogLines().empty(); })) << LogNote(log);
  // Stopping first lets the checks below compare exact counts without new requests arriving in
  // between.
  EXPECT_EQ(p->Stop(std::chrono::seconds(30)), "");

  EXPECT_EQ(m.back->Onboardings(), 1);
  EXPECT_TRUE(m.back->Refusals().empty()) << ::testing::PrintToString(m.back->Refusals());
  // "2026-12-28T01:30:00Z\n" first.
  auto stamped = [](const std::string& r) {
    // Each 'd' stands for one digit and every other character must match itself, 21 in all. Only
    // the shape is checked, so a month of 99 would pass.
    const std::string form = "dddd-dd-ddTdd:dd:ddZ\n";
    if (r.size() < form.size()) return false;
    for (size_t i = 0; i < form.size(); ++i) {
      // The cast matters because isdigit is undefined for negative values, which a plain char can
      // hold.
      if (form[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(r[i])) : r[i] != form[i])
        return false;
    }
    return true;
  };
  // Exactly five records, one per device; the wait above accepted more, so a repeated document
  // would show here.
  EXPECT_EQ(m.back->Records().size(), static_cast<size_t>(kDevices));
  for (int i = 0; i < kDevices; ++i)
    EXPECT_FALSE(m.fleet->Device(i).RequestsTo("/local/orvilex/getdata.cgi").empty()) << i;
  for (const auto& r : m.back->Records()) {
    SCOPED_TRACE(r);
    EXPECT_TRUE(stamped(r));
    EXPECT_NE(r.find(kDocument), std::string::npos);
    EXPECT_NE(r.find("----- Context -----\nSiteID=\"" + std::string(kSite) + "\""),
              std::string::npos);
    EXPECT_NE(r.find("Env=\"serviceplatform-stable\""), std::string::npos);
    EXPECT_NE(r.find("endpoint=\"brand.example\""), std::string::npos);
    EXPECT_NE(r.find("----- QEL stats -----\nDataFromDeviceSize=\"" +
                     std::to_string(std::string(kDocument).size()) + "\""),
              std::string::npos);
  }
  std::vector<std::string> all;
  for (int i = 0; i < kDevices; ++i) all.push_back(m.fleet->Device(i).Serial());
  // Compares whole vectors, so the first report must name every serial once and in fleet order.
  EXPECT_EQ(m.back->ReportedDevices().front(), all);
  EXPECT_EQ(MetricValue(*m.back, "OptinHas"), 1);
  EXPECT_EQ(MetricValue(*m.back, "TotalTried"), kDevices);
  // "stable" filters the addresses out of the log lines.
  bool filtered = false;
  // No line may contain the loopback address, and at least one must carry the placeholder; without
  // the second check, logs that never mentioned an address would pass.
  for (const auto& l : m.back->LogLines()) {
    EXPECT_EQ(l.find("127.0.0.1"), std::string::npos) << l;
    filtered = filtered || l.find("<ip-address>") != std::string::npos;
  }
  EXPECT_TRUE(filtered);
}

TEST(DeviceMetricsEndToEnd, OptedOutNoDeviceIsAsked) {
  if (!kIsolatedMetrics->ok()) SC_SKIP_MISSING() << kIsolatedMetrics->why();
  MetricsSite m;
  m.SetUp();
  if (HasFatalFailure()) return;
  // Set before the executable starts, so that its first round already sees the site opted out.
  m.back->SetOptIn(false);
  auto log = m.site.Log();
  auto p = m.Run();
  // The round's answer to the opt-in is its service metric.
  ASSERT_TRUE(Eventually([&] { return MetricValue(*m.back, "OptinHasNot") == 1; })) << LogNote(log);
  EXPECT_EQ(p->Stop(std::chrono::seconds(30)), "");
  EXPECT_EQ(m.DataCalls(), 0);
  EXPECT_TRUE(m.back->Records().empty());
  EXPECT_TRUE(m.back->ReportedDevices().empty());
}

TEST(DeviceMetricsEndToEnd, RefusedTokensStopTheServiceNotTheController) {
  if (!kIsolatedMetrics->ok()) SC_SKIP_MISSING() << kIsolatedMetrics->why();
  MetricsSite m;
  m.SetUp();
  if (HasFatalFailure()) return;
  m.back->RefuseTokens(-1);
  auto log = m.site.Log();
  auto p = m.Run({{"TARN_SC_METRICS_RESTART_PAUSE", "1s"}});
  const std::string line =
      "OMQ could not be started: failed to start OMQ: repeatedly failed to onboard";
  // Counts how often the failure line is in the log so far, searching on from one character past
  // each match.
  auto starts = [&] {
    auto text = testing_support::ReadWholeFile(log);
    size_t n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  };
  // Two lines mean the service failed, was started again and failed again; the one-second restart
  // pause keeps this wait short.
  ASSERT_TRUE(Eventually([&] { return starts() >= 2; })) << LogNote(log);
  // The controller's API still answers.
  auto reply =
      SimCloud::Request(fmt::format("https://127.0.0.1:{}/query", APIPort(m.site.dir.path())),
                        "POST", "", R"({"query":"{__typename}"})");
  // Any HTTP status will do: the check is that the controller answers, not that it accepts the
  // query.
  EXPECT_NE(reply.status, 0);
  EXPECT_EQ(p->Stop(std::chrono::seconds(30)), "");
  // A lower bound, since further restarts may happen before the process stops.
  EXPECT_GE(m.back->Onboardings(), 2);  // each start registers a key before it is refused
  EXPECT_TRUE(m.back->Records().empty());
}

}  // namespace
}  // namespace simcloud
