// The built executable, provisioned by the simulated cloud, stopped at random moments while it
// inspects a simulated fleet, one device of which holds every request open, while a firmware
// image download is held and a second upgrade task waits, WebSocket subscriptions are live and
// mutations come in: every stop ends the process with code 0 within the stop deadline plus a
// second, the log ends with the service's stop, the database is whole and holds every mutation
// that was answered, both upgrade tasks stay DISPATCHED and no image reaches a device.
//
// TARN_SC_STOP_E2E_RUNS and TARN_SC_STOP_E2E_DEVICES size it (4 runs, 50 devices);
// TARN_SC_STOP_E2E_SEED repeats the stop moments of an earlier run (its seed is printed);
// TARN_SC_STOP_E2E_SERVICE=1 runs it under the service manager's start mode, stopped by SIGTERM.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "database/database.h"
#include "database/sql/db.h"
#include "database/sql/tasks/tasks.h"
#include "eventsource/eventsource.h"
#include "httpclient/client.h"
#include "testing/jwt/jwt.h"
#include "testing/netns/isolated.h"
#include "testing/simcloud/digest.h"
#include "testing/simcloud/dsd.h"
#include "testing/simcloud/e2e.h"
#include "testing/simcloud/files.h"
#include "testing/simcloud/seed.h"
#include "testing/simcloud/tms.h"
#include "testing/simdevice/fleet.h"
#include "testing/simdevice/record.h"
#include "testing/simdevice/simdevice.h"
#include "types/device.h"
#include "types/devicemodel.h"
#include "types/policy.h"
#include "types/register.h"

namespace simcloud {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::Process;

static auto* const kIsolatedStop = netns::IsolateTestProcess();
// A subscription's last TLS alert may go to a socket the controller has closed already.
static const bool kNoBrokenPipe = (std::signal(SIGPIPE, SIG_IGN), true);

constexpr const char* kOrg = "5e8a1f3c-2b4d-4c6e-9a7b-3d1f5e7a9c20";
constexpr const char* kSite = "8b3c5d7e-9f1a-4b2c-8d4e-6f8a0b2c4d61";
constexpr auto kStopTimeout = 10s;  // the default of TARN_SC_STOP_TIMEOUT

std::size_t EnvSize(const char* name, std::size_t dflt) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? static_cast<std::size_t>(std::stoull(v)) : dflt;
}

std::string Token(const SimCloud& cloud, const char* op) {
  return testjwt::Mint("RS256", cloud.OrgCA().key_pem,
                       {{"iss", "JWTSigner"},
                        {"organizationId", cloud.OrgID()},
                        {"operations", {op}},
                        {"sub", "user-stop"}});
}

// A graphql-transport-ws subscription over TLS. Once acknowledged, a thread of its own reads
// and drops the events and answers the server's close, as a browser does.
class Subscription {
 public:
  Subscription(int port, const std::string& token) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    bio_ = BIO_new_ssl_connect(ctx_);
    BIO_set_conn_hostname(bio_, fmt::format("127.0.0.1:{}", port).c_str());
    if (BIO_do_connect(bio_) <= 0 || BIO_do_handshake(bio_) <= 0) return;
    int fd = -1;
    BIO_get_fd(bio_, &fd);
    timeval tv{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    const std::string upgrade = fmt::format(
        "GET /query HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Protocol: graphql-transport-ws\r\nX-Tarn-User-Permission: {}\r\n\r\n",
        port, token);
    if (!WriteAll(upgrade)) return;
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && BIO_read(bio_, &c, 1) == 1) head += c;
    if (head.rfind("HTTP/1.1 101", 0) != 0) return;
    if (!Send(json{{"type", "connection_init"}, {"payload", {{"x-tarn-user-permission", token}}}}
                  .dump()))
      return;
    if (Receive().find("connection_ack") == std::string::npos) return;
    live_ = Send(json{{"id", "1"},
                      {"type", "subscribe"},
                      {"payload", {{"query", "subscription { siteChangeEvent { siteId } }"}}}}
                     .dump());
    if (!live_) return;
    fd_ = fd;
    tv.tv_sec = 0;  // from now on the reader waits until the server closes or the test ends
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    reader_ = std::thread([this] { ReadUntilClosed(); });
  }
  ~Subscription() {
    if (reader_.joinable()) {
      ::shutdown(fd_, SHUT_RDWR);
      reader_.join();
    }
    if (bio_) BIO_free_all(bio_);
    if (ctx_) SSL_CTX_free(ctx_);
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  bool Live() const { return live_; }

 private:
  bool WriteAll(const std::string& s) {
    return BIO_write(bio_, s.data(), static_cast<int>(s.size())) == static_cast<int>(s.size());
  }
  // Events are dropped; the server's close is answered with its own code.
  void ReadUntilClosed() {
    for (;;) {
      int opcode = 0;
      std::string payload = Receive(&opcode);
      if (opcode == 0) return;
      if (opcode == 0x8) {
        (void)Send(payload.substr(0, 2), 0x88);
        return;
      }
    }
  }
  // One masked frame, text unless told (the payloads here stay below 64 KiB).
  bool Send(const std::string& text, unsigned char head = 0x81) {
    std::string f;
    f += static_cast<char>(head);
    if (text.size() < 126) {
      f += static_cast<char>(0x80 | text.size());
    } else {
      f += static_cast<char>(0x80 | 126);
      f += static_cast<char>((text.size() >> 8) & 0xff);
      f += static_cast<char>(text.size() & 0xff);
    }
    const unsigned char mask[4] = {0x11, 0x22, 0x33, 0x44};
    f.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < text.size(); ++i) f += static_cast<char>(text[i] ^ mask[i % 4]);
    return WriteAll(f);
  }
  bool ReadN(std::string& out, std::size_t n) {
    out.resize(n);
    std::size_t got = 0;
    while (got < n) {
      int r = BIO_read(bio_, out.data() + got, static_cast<int>(n - got));
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }
  // The payload of the next frame and its opcode (0 on a failure).
  std::string Receive(int* opcode = nullptr) {
    std::string h;
    if (opcode) *opcode = 0;
    if (!ReadN(h, 2)) return "";
    std::uint64_t len = static_cast<unsigned char>(h[1]) & 0x7f;
    if (len >= 126) {
      std::string ext;
      if (!ReadN(ext, len == 126 ? 2 : 8)) return "";
      len = 0;
      for (char b : ext) len = (len << 8) | static_cast<unsigned char>(b);
    }
    std::string payload;
    if (len > (1u << 20) || !ReadN(payload, static_cast<std::size_t>(len))) return "";
    if (opcode) *opcode = static_cast<unsigned char>(h[0]) & 0x0f;
    return payload;
  }

  SSL_CTX* ctx_ = nullptr;
  BIO* bio_ = nullptr;
  int fd_ = -1;
  bool live_ = false;
  std::thread reader_;
};

// Creates policies one after the other until told to end, and keeps the names of those whose
// creation was answered; failed exchanges (the stop) are expected.
class Mutations {
 public:
  Mutations(const SimCloud& cloud, int port, std::string prefix)
      : token_(Token(cloud, "qiv_admin")),
        url_(fmt::format("https://127.0.0.1:{}/query", port)),
        prefix_(std::move(prefix)) {
    thread_ = std::jthread([this](std::stop_token st) { Run(st); });
  }
  std::vector<std::string> End() {
    thread_.request_stop();
    thread_.join();
    return answered_;
  }
  int Answered() const { return count_.load(); }

 private:
  void Run(std::stop_token st) {
    http::client::Options o;
    o.verify_peer = false;
    o.timeout = 15s;
    http::client::Client client(o);
    for (int n = 0; !st.stop_requested(); ++n) {
      const std::string name = fmt::format("{}-{}", prefix_, n);
      http::client::Request r;
      r.method = "POST";
      r.url = url_;
      r.header.Set("X-Tarn-User-Permission", token_);
      r.header.Set("Content-Type", "application/json");
      r.body = json{{"query",
                     "mutation C($n: String!) { createPolicyV2(input: {name: $n, manual: true, "
                     "settings: {}}) { policy { id } } }"},
                    {"variables", {{"n", name}}}}
                   .dump();
      auto res = client.Do(r);
      if (!res || res->status_code != 200) {
        std::this_thread::sleep_for(20ms);  // the controller is starting or stopping: try again
        continue;
      }
      auto v = json::parse(res->body, nullptr, false);
      if (!v.is_discarded() && v["data"]["createPolicyV2"]["policy"]["id"].is_string()) {
        answered_.push_back(name);
        ++count_;
      }
    }
  }

  std::string token_, url_, prefix_;
  std::vector<std::string> answered_;
  std::atomic<int> count_{0};
  std::jthread thread_;
};

// The last n lines of the text.
std::string LastLines(const std::string& text, int n) {
  std::size_t pos = text.size();
  if (pos > 0 && text[pos - 1] == '\n') --pos;
  while (n-- > 0) {
    auto nl = pos == 0 ? std::string::npos : text.rfind('\n', pos - 1);
    if (nl == std::string::npos) return text;
    pos = nl;
  }
  return text.substr(pos + 1);
}

// The database in dir passes its integrity check and holds a policy of each name.
void ExpectWholeWith(const testing_support::TempDir& dir, const std::set<std::string>& answered) {
  auto db = sql::DB::Open((dir / std::string(sql::kDatabaseFile)).string() + "?_journal_mode=WAL");
  ASSERT_TRUE(db) << db.error().Message();
  {
    auto tx = (*db)->MustBegin(false);
    auto check = tx.QueryRow("PRAGMA integrity_check");
    ASSERT_TRUE(check) << check.error().Message();
    ASSERT_NE(check->Text(), nullptr);
    EXPECT_EQ(*check->Text(), "ok");
    tx.MustRollback();
  }
  eventsource::Handler store(*db);
  types::RegisterEntityTypes(store);
  std::set<std::string> names;
  auto tx = store.MustBegin(false);
  for (auto& [id, pol] : tx.MustValueMap<types::Policy>()) names.insert(pol.Name.value_or(""));
  tx.MustRollback();
  (void)(*db)->Close();
  for (const auto& name : answered)
    EXPECT_TRUE(names.contains(name)) << name << " was answered, then lost";
}

std::vector<int> TaskStatuses(const TaskService& tms, const std::string& id) {
  std::vector<int> seen;
  for (const auto& u : tms.Updates())
    if (u.taskID == id) seen.push_back(u.status);
  return seen;
}

task::GetWaitingTasksResponse::Ok::Task CloudTask(const std::string& id,
                                                  const std::string& target) {
  task::GetWaitingTasksResponse::Ok::Task t;
  t.set_id(id);
  t.set_group_id("9f0e1d2c-3b4a-4596-8877-665544332211");
  t.set_target_id(target);
  return t;
}

// Two site devices of a model whose latest firmware image the file host holds (a download that
// never ends), and the cloud's tasks that upgrade both to it: the first device's task begins
// the download, then an update window that is closed now is set and the second device's task
// comes. That one waits: at the first start for the first task's batch to end, at later ones
// in its progress wait while its deployment waits for the firmware slot the held download
// takes (a task's check counts as asked for by a user, which the window does not hold back).
// A stop breaks both off without a word to the device or the cloud; each start runs them
// again, and the first device's download is asked for anew.
class HeldUpgrades {
 public:
  static constexpr const char* kHardwareID = "7A5";
  const std::string downloading = "00000000-0000-4000-8000-000000000441";
  const std::string window = "00000000-0000-4000-8000-000000000442";
  const std::string waiting = "00000000-0000-4000-8000-000000000443";

  // Starts the doubles and stores the two devices in the store of site. Check HasFatalFailure.
  void SetUp(ProvisionedSite& site) {
    auto dsd = DSDFunctions::Start(kSnKey, kSwKey);
    ASSERT_TRUE(dsd);
    dsd_ = std::move(*dsd);
    auto files = FileServer::Start();
    ASSERT_TRUE(files);
    files_ = std::move(*files);
    site.api->ServeSoftwareFunctions(dsd_.get());
    auto image = [&](std::int64_t id, const std::string& v, bool latest) {
      std::string content = fmt::format("FWIMG version={}\n", v) + std::string(64 * 1024, 'x');
      files_->SetFile("/fw/" + v, content);
      return DSDFunctions::Firmware{.id = id,
                                    .version = v,
                                    .track = "active",
                                    .url = files_->URL("/fw/" + v),
                                    .is_latest = latest,
                                    .hash = Sha256Hex(content)};
    };
    DSDFunctions::Model model;
    model.final = {image(1, "10.12.100", false), image(2, kTarget, true)};
    dsd_->SetModel(kHardwareID, model);
    files_->Hold(Image());
    for (const char* serial : {"ACCC8E00D001", "ACCC8E00D002"}) {
      auto sim = simdevice::SimDevice::Start({.serial = serial});
      ASSERT_TRUE(sim) << sim.error().Message();
      (*sim)->SetFirmwareVersions("10.12.100", "10.11.50");
      sims.push_back(std::move(*sim));
    }
    WriteStore(site.dir.path(), [&](auto& tx) {
      for (const auto& sim : sims) {
        types::Device d = simdevice::SiteRecord(*sim, kHardwareID);
        d.ModelName = "TARN Q1615 Mk III";
        tx.MustPut(d);
      }
    });
  }

  // The settings and the extra trusted CA of a run against the doubles.
  void AddEnv(std::map<std::string, std::string>& env, const ProvisionedSite& site) const {
    env.insert({{"TARN_SC_CLOUD_API_URL_DEV", site.api->BaseURL()},
                {"TARN_SC_CLOUD_API_URL_STAGE", site.api->BaseURL()},
                {"TARN_SC_FIRMWARE_DOWNLOAD_DOMAIN", files_->URL("").substr(8)},
                {"TARN_SC_SN_INFO_API_KEY", kSnKey},
                {"TARN_SC_SW_INFO_API_KEY", kSwKey}});
  }
  std::string CACertPEM() const { return files_->CACertPEM(); }
  std::string Image() const { return std::string("/fw/") + kTarget; }
  int Downloads() const { return files_->Count(Image()); }

  // On the first start: once the catalogue has the devices' model, the first task's download
  // begins, the window closes and the second task is dispatched. Check HasFatalFailure.
  void Begin(const ProvisionedSite& site, const std::filesystem::path& log) {
    ASSERT_TRUE(testing_support::WaitForText(
        log, "Done running update of desired firmware for devices at startup", 120s))
        << LogNote(log);
    ASSERT_TRUE(Eventually(
        [&] {
          auto db = sql::DB::Open((site.dir / std::string(sql::kDatabaseFile)).string() +
                                  "?_journal_mode=WAL");
          if (!db) return false;
          bool listed = false;
          {
            eventsource::Handler store(*db);
            types::RegisterEntityTypes(store);
            types::DeviceModel m;
            auto tx = store.MustBegin(false);
            listed = tx.TryGet(kHardwareID, &m) && m.Firmware && !m.Firmware->Final.empty();
            (void)tx.Rollback();
          }
          (void)(*db)->Close();
          return listed;
        },
        60s))
        << LogNote(log);
    auto first = CloudTask(downloading, sims[0]->Serial());
    first.mutable_upgrade_firmware_payload()->set_version(kTarget);
    site.api->Offer(kSite, first);
    // The check that deploys waits for the device's other policy jobs (one job per device; an
    // application check reads the device's list up to ten times).
    ASSERT_TRUE(Eventually([&] { return Downloads() > 0; }, 300s)) << LogNote(log);
    // A window on a weekday two days on: closed now.
    auto set = CloudTask(window, "");
    auto* w = set.mutable_set_update_window_payload();
    w->mutable_target()->set_firmware(true);
    w->mutable_hour_interval()->set_start_hour(1);
    w->mutable_hour_interval()->set_stop_hour(2);
    const auto today = std::chrono::weekday(
        std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()));
    switch ((today + std::chrono::days(2)).c_encoding()) {
      case 0:
        w->mutable_weekday()->set_sunday(true);
        break;
      case 1:
        w->mutable_weekday()->set_monday(true);
        break;
      case 2:
        w->mutable_weekday()->set_tuesday(true);
        break;
      case 3:
        w->mutable_weekday()->set_wednesday(true);
        break;
      case 4:
        w->mutable_weekday()->set_thursday(true);
        break;
      case 5:
        w->mutable_weekday()->set_friday(true);
        break;
      default:
        w->mutable_weekday()->set_saturday(true);
        break;
    }
    site.api->Offer(kSite, set);
    ASSERT_TRUE(Eventually(
        [&] {
          return TaskStatuses(*site.api, window) == std::vector<int>{2, 3};
        },
        90s))
        << LogNote(log);
    auto second = CloudTask(waiting, sims[1]->Serial());
    second.mutable_upgrade_firmware_payload()->set_version(kTarget);
    site.api->Offer(kSite, second);
    ASSERT_TRUE(
        Eventually([&] { return TaskStatuses(*site.api, waiting) == std::vector<int>{2}; }, 90s))
        << LogNote(log);
    EXPECT_EQ(TaskStatuses(*site.api, downloading), std::vector<int>{2});  // still downloading
  }

  // After a stop: both upgrade tasks are stored DISPATCHED (not ended, so run again at the next
  // start), the cloud was told nothing more, and no image reached a device.
  void ExpectKept(const ProvisionedSite& site) const {
    for (const auto& sim : sims) EXPECT_EQ(sim->Firmware().upgrades, 0) << sim->Serial();
    auto db =
        sql::DB::Open((site.dir / std::string(sql::kDatabaseFile)).string() + "?_journal_mode=WAL");
    ASSERT_TRUE(db) << db.error().Message();
    sql::TaskService tasks(*db);
    for (const auto& id : {downloading, waiting}) {
      auto found = tasks.FindTasks({.TaskID = *types::ParseUUID(id)});
      ASSERT_TRUE(found && found->Tasks.size() == 1u) << id;
      EXPECT_EQ(found->Tasks[0]->Status, types::TaskStatus::kDispatched) << id;
    }
    (void)(*db)->Close();
    EXPECT_EQ(TaskStatuses(*site.api, downloading), std::vector<int>{2});
    EXPECT_EQ(TaskStatuses(*site.api, waiting), std::vector<int>{2});
  }

  // The stop broke each task off at most once: no task ran again while the process stopped.
  void ExpectBrokenOffOnce(const std::string& text) const {
    for (const auto& id : {downloading, waiting}) {
      const std::string line = fmt::format("[dispatch] work on task \"{}\" broken off", id);
      int n = 0;
      for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
      EXPECT_LE(n, 1) << id;
    }
  }

  std::vector<std::unique_ptr<simdevice::SimDevice>> sims;

 private:
  static constexpr const char* kSnKey = "sn-key-stop";
  static constexpr const char* kSwKey = "sw_key_stop_e2e";
  static constexpr const char* kTarget = "11.3.0";
  std::unique_ptr<DSDFunctions> dsd_;
  std::unique_ptr<FileServer> files_;
};

TEST(StopEndToEnd, EveryStopEndsCleanlyAndKeepsWhatWasAnswered) {
  if (!kIsolatedStop->ok()) SC_SKIP_MISSING() << kIsolatedStop->why();
  const std::size_t runs = EnvSize("TARN_SC_STOP_E2E_RUNS", 4);
  const std::size_t devices = EnvSize("TARN_SC_STOP_E2E_DEVICES", 50);
  const std::uint64_t seed = EnvSize("TARN_SC_STOP_E2E_SEED", std::random_device{}());
  std::printf("stop moments from seed %llu (TARN_SC_STOP_E2E_SEED)\n",
              static_cast<unsigned long long>(seed));
  RecordProperty("seed", std::to_string(seed));
  std::mt19937_64 rng(seed);

  ProvisionedSite site;
  site.SetUp(kOrg, kSite);
  if (HasFatalFailure()) return;
  auto& dir = site.dir;
  auto fleet = simdevice::Fleet::Start({.count = devices, .device = [](std::size_t i) {
                                          simdevice::Options o;
                                          o.serial = simdevice::FleetSerial(i);
                                          return o;
                                        }});
  ASSERT_TRUE(fleet) << fleet.error().Message();
  // The slow device: every answer of it takes longer than the whole stop may.
  (*fleet)->Device(0).Slow("*", 60s);
  WriteStore(dir.path(), [&](auto& tx) {
    for (std::size_t i = 0; i < devices; ++i)
      tx.MustPut(simdevice::SiteRecord((*fleet)->Device(i), "7A1"));
  });
  if (HasFatalFailure()) return;
  HeldUpgrades upgrades;
  upgrades.SetUp(site);
  if (HasFatalFailure()) return;
  const int port = APIPort(dir.path());
  const auto log = dir / "sitectrl.log";
  auto env = FastTasksEnv();
  env["TARN_SC_INSPECTION_PASS_TIME"] = "2s";  // inspections all the time
  env["TARN_SC_HEARTBEAT_INTERVAL"] = "1s";
  const bool service = EnvSize("TARN_SC_STOP_E2E_SERVICE", 0) != 0;
  if (service) env["TARN_SC_SERVICE_MODE"] = "true";
  upgrades.AddEnv(env, site);

  std::set<std::string> answered;
  for (std::size_t run = 0; run < runs; ++run) {
    SCOPED_TRACE(fmt::format("run {} of seed {}", run, seed));
    std::filesystem::remove(log);
    const int downloads = upgrades.Downloads();
    auto p = site.Run(env, upgrades.CACertPEM());
    ASSERT_TRUE(
        testing_support::WaitForText(log, fmt::format("serving TLS on port: {}", port), 90s))
        << LogNote(log);
    if (run == 0) {
      upgrades.Begin(site, log);
      if (HasFatalFailure()) return;
    } else {  // the start runs both tasks again: the first one's download is asked for anew
      ASSERT_TRUE(Eventually([&] { return upgrades.Downloads() > downloads; }, 300s))
          << LogNote(log);
    }
    std::vector<std::unique_ptr<Subscription>> subs;
    for (int i = 0; i < 3; ++i)
      subs.push_back(std::make_unique<Subscription>(port, Token(*site.cloud, "qiv_viewer")));
    for (const auto& s : subs) EXPECT_TRUE(s->Live());
    Mutations mutations(*site.cloud, port, fmt::format("stop-{}", run));
    // Some time into the inspections, somewhere between the start-up's end and a few seconds on.
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 3000)(rng)));
    const auto asked = std::chrono::steady_clock::now();
    const std::string stopped = p->Stop(kStopTimeout + 1s, service ? SIGTERM : SIGINT);
    const auto took = std::chrono::steady_clock::now() - asked;
    for (const auto& name : mutations.End()) answered.insert(name);
    EXPECT_EQ(stopped, "") << LogNote(log);
    EXPECT_LE(took, kStopTimeout + 1s);
    const std::string text = testing_support::ReadWholeFile(log);
    const std::string tail = LastLines(text, 1);
    EXPECT_NE(text.find("Service Tarn Site Controller Service is stopping"), std::string::npos)
        << LogNote(log);
    EXPECT_NE(tail.find("Service Tarn Site Controller Service was stopped"), std::string::npos)
        << tail;
    EXPECT_EQ(tail.find("did not end"), std::string::npos) << tail;
    upgrades.ExpectBrokenOffOnce(text);
    if (service) {
      for (const auto& r : testing_support::SanitizerReports(
               testing_support::ReadWholeFile(dir / "sitectrl.log.err")))
        ADD_FAILURE() << r;
    }
    for (std::size_t at = text.find("Stopping "); at != std::string::npos;
         at = text.find("Stopping ", at + 1)) {
      const auto eol = text.find('\n', at);
      std::printf("run %zu: %s\n", run, text.substr(at, eol - at).c_str());
    }
    std::printf(
        "run %zu: stopped in %lld ms; downloads %d->%d; %s", run,
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
        downloads, upgrades.Downloads(), tail.c_str());
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(site.out.path(), ec))
      EXPECT_EQ(e.path().filename().string().rfind("core", 0), std::string::npos) << e.path();

    ExpectWholeWith(dir, answered);
    upgrades.ExpectKept(site);
    if (HasFailure()) return;
  }
  EXPECT_FALSE(answered.empty()) << "no mutation was answered in any run";
}

// Under the service manager (chosen here by TARN_SC_SERVICE_MODE, standard error then goes to
// sitectrl.log.err) SIGTERM stops the service the same way: code 0, the stop's last line, a whole
// database with every answered mutation, and no sanitizer report in the redirected output.
TEST(StopEndToEnd, AServiceStopsOnSIGTERMAsInTheForeground) {
  if (!kIsolatedStop->ok()) SC_SKIP_MISSING() << kIsolatedStop->why();
  ProvisionedSite site;
  site.SetUp(kOrg, kSite);
  if (HasFatalFailure()) return;
  auto& dir = site.dir;
  const int port = APIPort(dir.path());
  const auto log = dir / "sitectrl.log";
  auto env = FastTasksEnv();
  env["TARN_SC_SERVICE_MODE"] = "true";
  env["SC_COVERAGE"] = "false";  // the journal's lines too
  auto p = StartExecutable(dir, site.out, site.api->BaseURL(), env, site.api->CACertPEM());
  ASSERT_TRUE(testing_support::WaitForText(log, fmt::format("serving TLS on port: {}", port), 90s))
      << LogNote(log);
  EXPECT_TRUE(std::filesystem::exists(dir / "sitectrl.log.err")) << "standard error not redirected";
  Subscription sub(port, Token(*site.cloud, "qiv_viewer"));
  EXPECT_TRUE(sub.Live());
  Mutations mutations(*site.cloud, port, "service");
  ASSERT_TRUE(Eventually([&] { return mutations.Answered() >= 3; }, 60s)) << LogNote(log);
  const std::string stopped = p->Stop(kStopTimeout + 1s, SIGTERM);
  const auto answered = mutations.End();
  EXPECT_EQ(stopped, "") << LogNote(log);
  const std::string text = testing_support::ReadWholeFile(log);
  EXPECT_NE(text.find("Service Tarn Site Controller Service is stopping"), std::string::npos)
      << LogNote(log);
  const std::string tail = LastLines(text, 1);
  EXPECT_NE(tail.find("Service Tarn Site Controller Service was stopped"), std::string::npos)
      << tail;
  EXPECT_EQ(tail.find("did not end"), std::string::npos) << tail;
  for (const auto& r :
       testing_support::SanitizerReports(testing_support::ReadWholeFile(dir / "sitectrl.log.err")))
    ADD_FAILURE() << r;
  ExpectWholeWith(dir, std::set<std::string>(answered.begin(), answered.end()));
}

// The stop comes while a firmware image is being downloaded for one device's upgrade (the file
// host never answers), another device's upgrade task waits and the update window was closed
// after the first had begun: both end on the stop, which is as clean as any other.
TEST(StopEndToEnd, AStopEndsADownloadAndAnUpgradeWaitingForItsWindow) {
  if (!kIsolatedStop->ok()) SC_SKIP_MISSING() << kIsolatedStop->why();
  ProvisionedSite site;
  site.SetUp(kOrg, kSite);
  if (HasFatalFailure()) return;
  auto& dir = site.dir;
  HeldUpgrades upgrades;
  upgrades.SetUp(site);
  if (HasFatalFailure()) return;
  const auto log = dir / "sitectrl.log";
  auto env = FastTasksEnv();
  env["TARN_SC_INSPECTION_PASS_TIME"] = "1s";
  upgrades.AddEnv(env, site);
  auto p = site.Run(env, upgrades.CACertPEM());
  upgrades.Begin(site, log);
  if (HasFatalFailure()) return;

  const auto asked = std::chrono::steady_clock::now();
  const std::string stopped = p->Stop(kStopTimeout + 1s);
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(stopped, "") << LogNote(log);
  const std::string text = testing_support::ReadWholeFile(log);
  const std::string tail = LastLines(text, 1);
  EXPECT_NE(tail.find("Service Tarn Site Controller Service was stopped"), std::string::npos)
      << tail;
  EXPECT_EQ(tail.find("did not end"), std::string::npos) << tail;
  std::printf(
      "stopped in %lld ms\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  // The second device's deployment never began: its task was waiting for the first's batch.
  EXPECT_EQ(text.find(fmt::format("[\"{}\"] Deploy Firmware", upgrades.sims[1]->Serial())),
            std::string::npos)
      << text;
  // The stop broke the first task off in its progress wait: it is not stored as ended, so the
  // cloud is never told it failed, and the next start runs it again; the second never ran.
  EXPECT_NE(text.find(fmt::format("[dispatch] work on task \"{}\" broken off by the stop",
                                  upgrades.downloading)),
            std::string::npos)
      << LogNote(log);
  upgrades.ExpectBrokenOffOnce(text);
  upgrades.ExpectKept(site);
  ExpectWholeWith(dir, {});
}
}  // namespace
}  // namespace simcloud
