// The built executable with site devices whose metadata streams the simulated devices serve,
// against the simulated metadata-event service: scheduled events reach the service in their
// envelope, unscheduled ones do not, an empty list keeps a device unconnected, a failed fetch
// is retried, a reload through the edge link applies, a closed stream comes back.
#include <gtest/gtest.h>

#include "database/database.h"
#include "eventsource/eventsource.h"
#include "pkg/base64/base64.h"
#include "testing/netns/isolated.h"
#include "testing/simcloud/apiclient.h"
#include "testing/simcloud/e2e.h"
#include "testing/simcloud/metadataevents.h"
#include "testing/simcloud/signaling.h"
#include "testing/simdevice/media.h"
#include "types/device.h"
#include "types/register.h"

namespace simcloud {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

static auto* const kIsolatedMES = netns::IsolateTestProcess();

constexpr const char* kOrg = "7d6c5b4a-3f2e-4d1c-9b0a-8f7e6d5c4b3a";
constexpr const char* kSite = "2b3c4d5e-6f70-4a81-9b2c-3d4e5f607182";
constexpr const char* kEnable = R"(mutation E($key: String) {
    enableSiteRemoteAccess(input: {registeredPublicKey: $key}) { publicKey } })";
constexpr const char* kAlways =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:a\r\n"
    "DTSTART:20200101T000000Z\r\nDTEND:20200101T235959Z\r\nRRULE:FREQ=DAILY\r\nEND:VEVENT\r\n"
    "END:VCALENDAR\r\n";
constexpr const char* kOnvif = "http://www.onvif.org/ver10/topics";

std::string RelayList() {
  return json{{"schedules", {{{"topic", "relay"}, {"periods", kAlways}, {"status", "enabled"}}}}}
      .dump();
}

// Relay triggers and digital inputs by turns.
std::string TwoTopics(uint64_t n) {
  return simdevice::EventNotificationXML(
      kOnvif, n % 2 ? "Device/Trigger/DigitalInput" : "Device/Trigger/Relay",
      "2026-12-27T10:00:00.000000Z", {{n % 2 ? "InputToken" : "RelayToken", "0"}},
      {{"LogicalState", "active"}});
}

// The tunnel's own requests (the inventory's inspections of the device's other paths aside).
int TunnelRequests(const simdevice::MediaTunnel& d, const std::string& method = "") {
  int n = 0;
  for (const auto& r : d.Requests())
    n += !r.cookie.empty() && (method.empty() || r.method == method);
  return n;
}

int PortOf(const std::string& base) { return std::stoi(base.substr(base.rfind(':') + 1)); }

void SeedDevices(const std::filesystem::path& dir,
                 const std::vector<std::pair<std::string, int>>& devs) {
  InDir(dir, [&] {
    auto db = database::New();
    eventsource::Handler store(db);
    types::RegisterEntityTypes(store);
    auto tx = store.MustBegin(true);
    for (const auto& [serial, port] : devs) {
      types::Device d;
      d.DeviceID = serial;
      d.IP = "127.0.0.1";
      d.HTTPPort = port;
      d.PresentationURL = fmt::format("http://127.0.0.1:{}/", port);
      d.HTTPSStatus = types::HTTPSStatus::kNotSupported;
      d.Username = "root";
      d.Password = "pass";
      d.IsPartOfSite = true;
      tx.MustPut(d);
    }
    tx.MustCommit();
    (void)db->Close();
  });
}

class MetadataEventsEndToEnd : public ::testing::Test {
 protected:
  // Each device streams at 20 events/s; the one that closes does so after 4 events.
  void Start() {
    site.SetUp(kOrg, kSite, {.orgName = "Org MES", .api = false});
    if (HasFatalFailure()) return;
    auto m = MetadataEventService::Start(site.cloud->LastSigned().mqtt);
    ASSERT_TRUE(m) << m.error().Message();
    mes = std::move(*m);
    for (int i = 0; i < 3; ++i) {
      simdevice::MediaOptions o{
          .serial = serials[i], .events_per_second = 20, .event_xml = TwoTopics};
      if (i == 0) {
        o.max_events = 4;
        o.close_after_max_events = true;
      }
      auto d = simdevice::MediaTunnel::Start(o);
      ASSERT_TRUE(d) << d.error().Message();
      devices.push_back(std::move(*d));
    }
    SeedDevices(site.dir.path(), {{serials[0], PortOf(devices[0]->BaseURL())},
                                  {serials[1], PortOf(devices[1]->BaseURL())},
                                  {serials[2], PortOf(devices[2]->BaseURL())}});
    // A and C stream relay triggers; B has none. Every first fetch is answered 503.
    mes->SetSchedules(serials[0], RelayList());
    mes->SetSchedules(serials[1], R"({"schedules":[]})");
    mes->SetSchedules(serials[2], RelayList());
    mes->QueueStatuses({503, 503, 503});

    auto s = Signaling::Start(kOrg);
    ASSERT_TRUE(s) << s.error().Message();
    sig = std::move(*s);
    std::ofstream(site.dir / "signaling-ca.pem") << sig->CACertPEM();
    std::map<std::string, std::string> env = {
        {"TARN_SC_SIGNALING_HOST_PROD", sig->Host()},
        {"TARN_SC_SIGNALING_HOST_STAGING", sig->Host()},
        {"TARN_SC_SIGNALING_CA_FILE", (site.dir / "signaling-ca.pem").string()},
        {"TARN_SC_METADATA_EVENTS_URL_PROD", mes->BaseURL()},
        {"TARN_SC_METADATA_EVENTS_URL_STAGE", mes->BaseURL()},
        {"TARN_SC_METADATA_EVENTS_URL_DEV", mes->BaseURL()}};
    const int port = APIPort(site.dir.path());
    proc = StartExecutable(site.dir, site.out, "http://127.0.0.1:1", env, mes->CACertPEM());
    ASSERT_TRUE(
        testing_support::WaitForText(site.Log(), fmt::format("serving TLS on port: {}", port), 90s))
        << LogNote(site.Log());
    api.emplace(*site.cloud, port);
  }

  // Registers the site at the signaling stand-in (the edge link then reloads every schedule).
  void Connect() {
    json r = api->Admin(kEnable, {{"key", nullptr}});
    const std::string pub = r["data"]["enableSiteRemoteAccess"].value("publicKey", "");
    ASSERT_FALSE(pub.empty()) << r.dump();
    sig->RegisterTarget(kSite, pub);
    r = api->Admin(kEnable, {{"key", pub}});
    ASSERT_FALSE(r.contains("errors")) << r.dump();
    ASSERT_TRUE(sig->WaitLive(1, 60s)) << LogNote(site.Log());
  }

  std::vector<json> EventsOf(const std::string& serial) {
    std::vector<json> out;
    for (auto& e : mes->Events())
      if (e["data"].value("serial", "") == serial) out.push_back(e);
    return out;
  }

  // The reload's answer status, once the site sent it.
  int Reload(const std::string& corr, const std::string& serial) {
    json req = {
        {"apiVersion", "1.0"},
        {"type", "downlinkRequest"},
        {"url", "metadata-events/reload"},
        {"method", "POST"},
        {"headers", {{"x", {"1"}}}},
        {"payload", base64::Encode(json{{"deviceId", serial}, {"serialNumber", serial}}.dump())},
        {"seqNumber", 0},
        {"final", true},
        {"cloudSession", {{"requestId", "req-" + corr}}},
        {"correlationId", corr}};
    sig->Send(req.dump());
    int status = 0;
    EXPECT_TRUE(sig->WaitReceived(
        [&](const std::vector<std::string>& got) {
          for (const auto& t : got) {
            auto m = json::parse(t, nullptr, false);
            if (m.is_object() && m.value("correlationId", "") == corr &&
                m.value("type", "") == "downlinkResponse") {
              status = m["deviceResponse"].value("statusCode", 0);
              return true;
            }
          }
          return false;
        },
        30s));
    return status;
  }

  const std::vector<std::string> serials = {"ACCC8E00A001", "ACCC8E00B002", "ACCC8E00C003"};
  ProvisionedSite site;
  std::unique_ptr<MetadataEventService> mes;
  std::vector<std::unique_ptr<simdevice::MediaTunnel>> devices;
  std::unique_ptr<Signaling> sig;
  std::unique_ptr<testing_support::Process> proc;
  std::optional<APIClient> api;
};

TEST_F(MetadataEventsEndToEnd, ScheduledEventsReachTheServiceAndReloadsApply) {
  if (!kIsolatedMES->ok()) GTEST_SKIP() << kIsolatedMES->why();
  Start();
  if (HasFatalFailure()) return;
  const std::string relay = fmt::format("[{}]:Device/Trigger/Relay", kOnvif);

  // After the 503, the list starts A's and C's streams; their relay triggers arrive.
  ASSERT_TRUE(Eventually([&] {
    return EventsOf(serials[0]).size() >= 2 && EventsOf(serials[2]).size() >= 4;
  })) << LogNote(site.Log());
  int refused = 0;
  for (const auto& r : mes->Requests()) refused += r.status == 503;
  EXPECT_EQ(refused, 3);
  auto c = EventsOf(serials[2]);
  EXPECT_EQ(c[0]["specversion"], "1.0");
  EXPECT_EQ(c[0]["type"].get<std::string>().rfind("com.tarn.mes.event", 0), 0u) << c[0].dump();
  EXPECT_EQ(c[0]["source"], "metadata-events");
  EXPECT_EQ(c[0]["arn"], fmt::format("arn:organization:{}::", kOrg));
  EXPECT_EQ(c[0]["data"]["eventData"]["topic"], relay);
  // The digital inputs between them were sent by the devices and kept back by the site.
  EXPECT_GE(devices[2]->EventsSent(), 2 * c.size() - 1);
  for (const auto& e : mes->Events()) EXPECT_EQ(e["subject"], relay) << e.dump();
  // B has an empty list: never connected.
  EXPECT_EQ(TunnelRequests(*devices[1]), 0);
  EXPECT_TRUE(EventsOf(serials[1]).empty());

  // A closed its stream after four events: it is back after the back-off.
  ASSERT_TRUE(Eventually([&] {
    int gets = 0;
    for (const auto& r : devices[0]->Requests()) gets += r.method == "GET" && r.authorized;
    return gets >= 2 && EventsOf(serials[0]).size() >= 3;
  })) << LogNote(site.Log());

  // B gets a list and the cloud asks for a reload through the edge link.
  Connect();
  if (HasFatalFailure()) return;
  mes->SetSchedules(serials[1], RelayList());
  EXPECT_EQ(Reload("c-reload-b", serials[1]), 204);
  ASSERT_TRUE(Eventually([&] { return EventsOf(serials[1]).size() >= 2; })) << LogNote(site.Log());
  // An empty list again pauses it: its tunnel closes.
  mes->SetSchedules(serials[1], R"({"schedules":[]})");
  EXPECT_EQ(Reload("c-pause-b", serials[1]), 204);
  EXPECT_TRUE(Eventually([&] { return devices[1]->OpenTunnels() == 0; }));
  // A device the site does not stream for is refused.
  EXPECT_EQ(Reload("c-unknown", "ACCC8E00FFFF"), 500);

  // C leaves the site: its stream ends.
  ASSERT_EQ(devices[2]->OpenTunnels(), 1);
  json r = api->Admin(
      fmt::format(
          R"(mutation {{ removeDevicesFromSite(input: {{selection: {{restrict: ["{}"]}}}}) {{ empty }} }})",
          serials[2]),
      json::object());
  ASSERT_FALSE(r.contains("errors")) << r.dump();
  EXPECT_TRUE(Eventually([&] { return devices[2]->OpenTunnels() == 0; })) << LogNote(site.Log());
  EXPECT_TRUE(testing_support::WaitForText(
      site.Log(), "Stopped metadata events for device " + serials[2], 30s));

  EXPECT_EQ(proc->Stop(30s), "");
  for (auto& d : devices) EXPECT_EQ(d->OpenTunnels(), 0);
}

}  // namespace
}  // namespace simcloud
