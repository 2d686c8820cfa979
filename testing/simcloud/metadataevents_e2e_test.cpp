// The built executable with site devices whose metadata streams the simulated devices serve,
// against the simulated metadata-event service: scheduled events reach the service in their
// envelope, unscheduled ones do not, an empty list keeps a device unconnected, a failed fetch
// is retried, a reload through the edge link applies, a closed stream comes back; a device
// added through the API streams and follows its password and HTTPS port until it leaves, a
// mute device's attempts end on their deadline; many devices and a silent service do not hold
// back the start-up.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "base/base64/base64.h"
#include "database/database.h"
#include "eventsource/eventsource.h"
#include "testing/netns/isolated.h"
#include "testing/simcloud/apiclient.h"
#include "testing/simcloud/e2e.h"
#include "testing/simcloud/metadataevents.h"
#include "testing/simcloud/signaling.h"
#include "testing/simdevice/media.h"
#include "testing/simdevice/simdevice.h"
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

// One past the tunnel's last authorized GET by user; 0 for none.
size_t LastGETBy(const simdevice::MediaTunnel& d, const std::string& user) {
  auto rs = d.Requests();
  for (size_t i = rs.size(); i > 0; --i)
    if (rs[i - 1].method == "GET" && rs[i - 1].authorized &&
        rs[i - 1].authorization.find(fmt::format("username=\"{}\"", user)) != std::string::npos)
      return i;
  return 0;
}

// A device whose metadata stream accepts connections and never answers (its other paths are
// answered 404). Counts the stream's requests and those whose connection the peer then closed.
class MuteDevice {
 public:
  MuteDevice() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    loop_ = std::jthread([this](std::stop_token st) {
      std::map<int, std::string> held;  // what each connection sent, its first 4 KiB
      while (!st.stop_requested()) {
        std::vector<pollfd> p{{fd_, POLLIN, 0}};
        for (const auto& [c, _] : held) p.push_back({c, POLLIN, 0});
        if (::poll(p.data(), p.size(), 50) <= 0) continue;
        if (p[0].revents & POLLIN) {
          int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (c >= 0) held[c];
        }
        for (size_t i = 1; i < p.size(); ++i) {
          if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          char buf[4096];
          auto& got = held[p[i].fd];
          if (ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0); n > 0) {
            got.append(buf, static_cast<size_t>(std::min<ssize_t>(n, 4096 - got.size())));
            const bool stream = got.find("/tarn-media/media.amp") != std::string::npos;
            if (stream && !counted_.count(p[i].fd)) {
              counted_.insert(p[i].fd);
              streams_.fetch_add(1);
            }
            if (stream || got.find("\r\n\r\n") == std::string::npos) continue;  // unanswered
            // Only the stream is mute: the site's other work with the device ends at once.
            const char k404[] =
                "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            (void)::send(p[i].fd, k404, sizeof k404 - 1, MSG_NOSIGNAL);
          }
          if (counted_.erase(p[i].fd)) closed_.fetch_add(1);
          ::close(p[i].fd);
          held.erase(p[i].fd);
        }
      }
      for (const auto& [c, _] : held) ::close(c);
    });
  }
  ~MuteDevice() {
    loop_ = std::jthread();
    ::close(fd_);
  }
  int Port() const { return port_; }
  int Streams() const { return streams_.load(); }  // stream requests received
  int Closed() const { return closed_.load(); }    // of those, closed by the peer

 private:
  int fd_ = -1;
  int port_ = 0;
  std::set<int> counted_;  // the loop's only
  std::atomic<int> streams_{0}, closed_{0};
  std::jthread loop_;
};

struct ProcStatus {
  long threads = 0, rss_kib = 0;
};
ProcStatus StatusOf(int pid) {
  ProcStatus s;
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("Threads:", 0) == 0) s.threads = std::stol(line.substr(8));
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kib = std::stol(line.substr(6));
  }
  return s;
}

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
  // The provisioned site and the metadata-event service; the test then adds its devices.
  void StartService() {
    site.SetUp(kOrg, kSite, {.orgName = "Org MES", .api = false});
    if (HasFatalFailure()) return;
    auto m = MetadataEventService::Start(site.cloud->LastSigned().mqtt);
    ASSERT_TRUE(m) << m.error().Message();
    mes = std::move(*m);
  }

  // The executable with the signaling stand-in and the service, serving its API.
  void RunSite(std::map<std::string, std::string> env = {}) {
    auto s = Signaling::Start(kOrg);
    ASSERT_TRUE(s) << s.error().Message();
    sig = std::move(*s);
    std::ofstream(site.dir / "signaling-ca.pem") << sig->CACertPEM();
    env.insert({{"TARN_SC_SIGNALING_HOST_PROD", sig->Host()},
                {"TARN_SC_SIGNALING_HOST_STAGING", sig->Host()},
                {"TARN_SC_SIGNALING_CA_FILE", (site.dir / "signaling-ca.pem").string()},
                {"TARN_SC_METADATA_EVENTS_URL_PROD", mes->BaseURL()},
                {"TARN_SC_METADATA_EVENTS_URL_STAGE", mes->BaseURL()},
                {"TARN_SC_METADATA_EVENTS_URL_DEV", mes->BaseURL()}});
    const int port = APIPort(site.dir.path());
    proc = StartExecutable(site.dir, site.out, "http://127.0.0.1:1", env, mes->CACertPEM());
    ASSERT_TRUE(
        testing_support::WaitForText(site.Log(), fmt::format("serving TLS on port: {}", port), 90s))
        << LogNote(site.Log());
    api.emplace(*site.cloud, port);
  }

  // Each device streams at 20 events/s; the one that closes does so after 4 events.
  void Start() {
    StartService();
    if (HasFatalFailure()) return;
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
    RunSite();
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
        30s))
        << "no answer to " << corr << "; " << sig->Attempts().size()
        << " registrations so far, live: " << sig->Live() << "; " << LogNote(site.Log());
    return status;
  }

  // The device's firmware version as the API lists it: set once an inspection was saved.
  std::string FirmwareOf(const std::string& serial) {
    json r = api->Admin(fmt::format(
        R"({{ devices(input: {{selectionPartOfSite: {{restrict: ["{}"]}}}}) {{
          devices {{ ... on TarnDevice {{ firmwareVersion }} }} }} }})",
        serial));
    const json* list = &r["data"]["devices"]["devices"];
    if (!list->is_array() || list->empty() || !(*list)[0]["firmwareVersion"].is_string()) return "";
    return (*list)[0]["firmwareVersion"].get<std::string>();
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
  if (!kIsolatedMES->ok()) SC_SKIP_MISSING() << kIsolatedMES->why();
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

  EXPECT_EQ(proc->Stop(30s), "") << LogNote(site.Log()) << proc->Stdout();
  for (auto& d : devices) EXPECT_EQ(d->OpenTunnels(), 0);
}

TEST_F(MetadataEventsEndToEnd, AnAddedDeviceFollowsItsPasswordAndPortWhileAMuteOneTimesOut) {
  if (!kIsolatedMES->ok()) SC_SKIP_MISSING() << kIsolatedMES->why();
  StartService();
  if (HasFatalFailure()) return;
  const std::string serial = "ACCC8E00D004", muteSerial = "ACCC8E00E005";
  // One device: its API on plain HTTP and two HTTPS ports, each serving its metadata stream and
  // the rest of its API; it names the first as its HTTPS port.
  auto made = simdevice::SimDevice::Start({.serial = serial});
  ASSERT_TRUE(made) << made.error().Message();
  auto dev = std::move(*made);
  std::vector<std::unique_ptr<simdevice::MediaTunnel>> https;
  for (int i = 0; i < 2; ++i) {
    auto t = simdevice::MediaTunnel::Start(
        {.serial = serial, .https = true, .events_per_second = 20, .device = dev.get()});
    ASSERT_TRUE(t) << t.error().Message();
    https.push_back(std::move(*t));
  }
  const int p0 = PortOf(https[0]->BaseURL()), p1 = PortOf(https[1]->BaseURL());
  dev->SetParam("root.HTTPS.Enabled", "yes");
  dev->SetParam("root.HTTPS.Port", std::to_string(p0));
  mes->SetSchedules(serial, RelayList());
  // A site device that accepts the stream's connections and never answers on them.
  MuteDevice mute;
  SeedDevices(site.dir.path(), {{muteSerial, mute.Port()}});
  mes->SetSchedules(muteSerial, RelayList());
  auto env = FastTasksEnv();
  env["TARN_SC_METADATA_HEAD_TIMEOUT"] = "1s";
  RunSite(env);
  if (HasFatalFailure()) return;

  // The mute device's attempt ends on its deadline (1 s, waited for with a wide margin).
  ASSERT_TRUE(Eventually([&] { return mute.Closed() >= 1; }, 1s + 60s)) << LogNote(site.Log());
  EXPECT_TRUE(testing_support::WaitForText(site.Log(),
                                           "Error when starting GET RTSP metadata stream", 30s));

  // Added through the API: its stream starts on its HTTPS port while the mute one is tried.
  json r = api->Admin(
      R"(mutation A($d: [DeviceInformation!]!) {
          discoverAndAddDevices(input: {listOfDevices: $d}) { groupId } })",
      {{"d", json::array({{{"serialNumber", serial},
                           {"ip", "127.0.0.1"},
                           {"httpPort", dev->Port()},
                           {"httpsPort", p0},
                           {"username", "root"},
                           {"password", "pass"}}})}});
  ASSERT_FALSE(r.contains("errors")) << r.dump();
  ASSERT_TRUE(Eventually([&] { return EventsOf(serial).size() >= 2; })) << LogNote(site.Log());
  EXPECT_GT(LastGETBy(*https[0], "root"), 0u);
  // The join's inspection gives the site an account of its own on the device: the stream
  // restarts with it.
  ASSERT_TRUE(Eventually([&] { return FirmwareOf(serial) == "10.12.100"; })) << LogNote(site.Log());
  const std::string account = "TarnDeviceMgmt";
  ASSERT_TRUE(dev->Password(account).has_value());
  ASSERT_TRUE(Eventually([&] {
    return LastGETBy(*https[0], account) > LastGETBy(*https[0], "root");
  })) << LogNote(site.Log());

  // The device's root password changes, and the site is given it: the stream restarts with it
  // (the old password no longer opens the stream).
  const size_t seen = https[0]->Requests().size();
  dev->SetUser("root", "n3w-pass", {"root", "admin", "operator", "viewer", "ptz"});
  r = api->Admin(fmt::format(
      R"(mutation {{ setDevicePassword(input: {{id: "{}", name: "root", password: "n3w-pass"}}) {{
          changed }} }})",
      serial));
  ASSERT_EQ(r["data"]["setDevicePassword"]["changed"], true) << r.dump();
  ASSERT_TRUE(Eventually([&] { return LastGETBy(*https[0], "root") > seen; }))
      << LogNote(site.Log());
  EXPECT_TRUE(testing_support::WaitForText(site.Log(),
                                           "Restarted metadata events for device " + serial, 30s));
  size_t events = EventsOf(serial).size();
  ASSERT_TRUE(Eventually([&] { return EventsOf(serial).size() >= events + 2; }))
      << LogNote(site.Log());
  // Its inspection makes the site's account again; the stream follows.
  ASSERT_TRUE(Eventually([&] {
    return LastGETBy(*https[0], account) > LastGETBy(*https[0], "root");
  })) << LogNote(site.Log());

  // The device moves its HTTPS port; an inspection reads it: the stream restarts there.
  dev->SetParam("root.HTTPS.Port", std::to_string(p1));
  r = api->Admin(fmt::format(
      R"(mutation {{ refreshDevices(input: {{deviceIds: ["{}"]}}) {{ empty }} }})", serial));
  ASSERT_FALSE(r.contains("errors")) << r.dump();
  ASSERT_TRUE(Eventually([&] { return https[1]->OpenTunnels() == 1; })) << LogNote(site.Log());
  events = EventsOf(serial).size();
  ASSERT_TRUE(Eventually([&] {
    return https[1]->EventsSent() >= 2 && EventsOf(serial).size() >= events + 2;
  })) << LogNote(site.Log());
  EXPECT_GT(LastGETBy(*https[1], account), 0u);
  EXPECT_TRUE(Eventually([&] { return https[0]->OpenTunnels() == 0; })) << LogNote(site.Log());

  // It leaves the site: its stream ends. (No operation deletes a device record.)
  r = api->Admin(fmt::format(
      R"(mutation {{ removeDevicesFromSite(input: {{selection: {{restrict: ["{}"]}}}}) {{ empty }} }})",
      serial));
  ASSERT_FALSE(r.contains("errors")) << r.dump();
  EXPECT_TRUE(Eventually([&] { return https[1]->OpenTunnels() == 0; })) << LogNote(site.Log());
  EXPECT_TRUE(testing_support::WaitForText(site.Log(),
                                           "Stopped metadata events for device " + serial, 30s));

  EXPECT_EQ(proc->Stop(30s), "") << LogNote(site.Log()) << proc->Stdout();
  for (auto& t : https) EXPECT_EQ(t->OpenTunnels(), 0);
}

TEST_F(MetadataEventsEndToEnd, ManySiteDevicesAndASilentServiceDoNotHoldBackTheStartUp) {
  if (!kIsolatedMES->ok()) SC_SKIP_MISSING() << kIsolatedMES->why();
  constexpr int kDevices = 200;
  constexpr auto kStartWait = 2s;
  StartService();
  if (HasFatalFailure()) return;
  // Site devices nobody serves; the service accepts every fetch of their schedules and
  // answers none (each fetch ends on its own 20 s deadline).
  std::vector<std::pair<std::string, int>> seeded;
  for (int i = 0; i < kDevices; ++i)
    seeded.emplace_back(fmt::format("ACCC8E{:06X}", 0x200000 + i), 1);
  SeedDevices(site.dir.path(), seeded);
  mes->SetSilent(true);
  RunSite({{"TARN_SC_METADATA_START_WAIT", "2s"}});
  if (HasFatalFailure()) return;
  const ProcStatus serving = StatusOf(proc->Pid());

  // The start-up waits for the first fetches at most its bound, then reaches remote access.
  // Waiting for all would take 13 rounds of 16 fetches at 20 s each.
  ASSERT_TRUE(testing_support::WaitForText(
      site.Log(), "devices are still starting; they go on in the background", kStartWait + 60s))
      << LogNote(site.Log());
  ASSERT_TRUE(testing_support::WaitForText(site.Log(), "Site controller was started", 60s))
      << LogNote(site.Log());
  EXPECT_GE(mes->Silenced(), 1);
  const ProcStatus started = StatusOf(proc->Pid());

  // The API answers meanwhile.
  json r = api->Admin("{ site { id } devices(input: {selectionPartOfSite: {}}) { totalCount } }");
  EXPECT_EQ(r["data"]["site"]["id"], kSite) << r.dump();
  EXPECT_EQ(r["data"]["devices"]["totalCount"], kDevices) << r.dump();

  // The fetches go on in the background, 16 at a time: once the first round ran out and the
  // next is held, the controller's threads and memory are where they were.
  ASSERT_TRUE(Eventually([&] { return mes->Silenced() >= 32; }, 20s + 60s)) << LogNote(site.Log());
  const ProcStatus later = StatusOf(proc->Pid());
  std::printf(
      "controller: threads %ld / %ld / %ld, RSS %ld / %ld / %ld KiB (API serving / "
      "started / second round of fetches)\n",
      serving.threads, started.threads, later.threads, serving.rss_kib, started.rss_kib,
      later.rss_kib);
  RecordProperty("threads_started", static_cast<int>(started.threads));
  RecordProperty("threads_later", static_cast<int>(later.threads));
  RecordProperty("rss_kib_started", static_cast<int>(started.rss_kib));
  RecordProperty("rss_kib_later", static_cast<int>(later.rss_kib));
  // A thread or a buffer per device would show here (200 of them); pools and timers do not.
  EXPECT_LE(later.threads, started.threads + 16);
  EXPECT_LE(later.rss_kib, started.rss_kib + 32 * 1024);
  r = api->Admin("{ site { id } }");
  EXPECT_EQ(r["data"]["site"]["id"], kSite) << r.dump();

  mes->SetSilent(false);
  EXPECT_EQ(proc->Stop(30s), "") << LogNote(site.Log()) << proc->Stdout();
}

}  // namespace
}  // namespace simcloud
