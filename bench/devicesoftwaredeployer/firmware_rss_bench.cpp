// Ten devices upgraded at once (ten deployments in parallel, the engine's cap of 10), five of one
// model and five of another, each model with its own signed image in the signature-checked
// range: downloaded once per image into the file cache, verified, streamed to each device, the
// new version seen, the firmware committed. 16 MiB images first, then 128 MiB ones.
//
// The devices, the download host and the cloud run in a child process, so that the peak
// resident set size counted here (maxrss_MiB, the process's high-water mark) is the deployer's
// alone; it stays flat when the images grow, as an image is never held in memory. The devices
// are stream doubles: they hash an upload as it arrives and keep nothing of it.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/peerchild.h"
#include "bench/common/store.h"
#include "devicemodel/cloud.h"
#include "devicesoftwaredeployer/devicesoftwarestorage/file.h"
#include "devicesoftwaredeployer/firmwaredeployment/peer_test.h"
#include "devicesoftwaredeployer/handler.h"
#include "pkg/httpnet/observer.h"
#include "pkg/zemra/cgi/cgi.h"
#include "policy/handler.h"
#include "testing/firmwareimage/firmwareimage.h"
#include "testing/simcloud/dsd.h"
#include "testing/simcloud/files.h"

namespace {

using namespace std::chrono_literals;

// The child runs Serve, which starts ten StreamDevices per image size beside the cloud and the
// download host, and publishes their URLs, certificates and image hashes as one JSON value. The
// parent has that value in g_peer, and Fixture builds the deployer from it. For each size the
// benchmark seeds models and devices, then runs one deployFirmware per device on its own thread,
// while Mirror polls the devices and copies their running versions into the store. Afterwards the
// stored records decide whether the run counts. Device i belongs to model and image i % 2 on both
// sides, and the two processes must keep to that.
constexpr int kDevices = 10;
constexpr const char* kModels[] = {"P3265.1", "Q1800"};
// Holds cloud, cloudCA, filesCA and runs, the last keyed by size as text: runs["16"]["images"][m]
// and runs["16"]["devices"][i]. Fixture reads it in its constructor, so it must be filled before
// the first Fixture is made.
nlohmann::json g_peer;  // what the child serves

// The version a device of model m gets in the run with images of mib MiB.
std::string Target(int m, int mib) { return fmt::format("8.{}.{}", 40 + 10 * m, mib); }

// A device's firmware-management API over HTTP/1.1 on 127.0.0.1: status, commit, rollback and
// the multipart upgrade, whose file is hashed as it is read and kept nowhere. An upgrade with
// the image whose SHA-256 is `image` installs `installs`; any other is refused.
class StreamDevice {
 public:
  StreamDevice(std::string installs, std::string image)
      : installs_(std::move(installs)), image_(std::move(image)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system picks a free one and getsockname reads it back. The socket
    // listens before the constructor returns, so a client that has the URL can connect even if the
    // accepting thread has not run yet.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      std::_Exit(2);
    port_ = ntohs(a.sin_port);
    accept_ = std::jthread([this](std::stop_token st) { Accept(st); });
  }
  // The accepting thread is joined first, as it is the one that adds to conns_. Clearing the
  // vector then asks each connection thread to stop and joins it. Both kinds of thread poll for at
  // most 100 ms at a time, so an idle one notices the request soon.
  ~StreamDevice() {
    accept_.request_stop();
    accept_.join();
    conns_.clear();
    ::close(fd_);
  }
  std::string URL() const { return fmt::format("http://127.0.0.1:{}/", port_); }

 private:
  void Accept(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // A thread that has finished its connection stays in the vector until the destructor clears
      // it, so the vector grows by one for each connection accepted.
      conns_.emplace_back([this, c](std::stop_token cst) {
        Serve(cst, c);
        ::close(c);
      });
    }
  }
  // Reads into buf until it holds at least n bytes; false on close, error or stop.
  static bool Fill(std::stop_token st, int c, std::string& buf, size_t n) {
    // A read takes whatever has arrived, up to 64 KiB, so buf can end up with more than n bytes.
    // Callers leave the surplus in place, as it belongs to the next part of the stream.
    char chunk[1 << 16];
    while (buf.size() < n) {
      pollfd p{c, POLLIN, 0};
      int r = ::poll(&p, 1, 100);
      if (st.stop_requested()) return false;
      // A timeout is no error: the loop goes round again, so a slow sender is waited for until it
      // closes or a stop is requested.
      if (r <= 0) continue;
      ssize_t got = ::read(c, chunk, sizeof chunk);
      if (got <= 0) return false;
      buf.append(chunk, static_cast<size_t>(got));
    }
    return true;
  }
  // A write may take just part of the data, so the loop goes on from the offset reached.
  static bool WriteAll(int c, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t w = ::write(c, s.data() + off, s.size() - off);
      if (w <= 0) return false;
      off += static_cast<size_t>(w);
    }
    return true;
  }
  // Handles requests one after another on the same connection, with buf carrying over bytes
  // already read for the next one. A return means the connection is given up, and the calling
  // thread then closes it.
  void Serve(std::stop_token st, int c) {
    std::string buf;
    while (!st.stop_requested()) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        // Asking for one byte more than is held forces at least one further read. The size is
        // tested before that read, so a head that never ends is dropped once more than 64 KiB has
        // gathered.
        if (buf.size() > (64u << 10) || !Fill(st, c, buf, buf.size() + 1)) return;
      }
      // Keeps the line break of the last header, so the search for a value's end succeeds for that
      // header too. The other two bytes of the blank line go with the erase.
      std::string head = buf.substr(0, end + 2);
      buf.erase(0, end + 4);
      // Names are looked up in the lower-case copy and values cut from the original at the same
      // offsets. The multipart boundary needs this, as its case matters.
      std::string lower = head;
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      auto header = [&](const std::string& name) {
        auto p = lower.find("\r\n" + name + ":");
        if (p == std::string::npos) return std::string();
        // The 3 stands for the line break before the name and the colon after it: for
        // content-length the value starts 14 + 3 = 17 characters on.
        p += name.size() + 3;
        auto e = lower.find("\r\n", p);
        std::string v = head.substr(p, e - p);
        v.erase(0, v.find_first_not_of(' '));
        return v;
      };
      const std::string cl = header("content-length");
      uint64_t length = 0;
      // A request without the header counts as having no body. One whose value does not start with
      // a number, or overflows 64 bits, ends the connection, as the start of the next request
      // could not be found.
      if (!cl.empty() &&
          std::from_chars(cl.data(), cl.data() + cl.size(), length).ec != std::errc())
        return;
      // Must be sent before the body is read: a client that asked for it may hold the body back
      // until the answer arrives.
      if (lower.find("\r\nexpect: 100-continue") != std::string::npos &&
          !WriteAll(c, "HTTP/1.1 100 Continue\r\n\r\n"))
        return;
      const std::string type = header("content-type");
      const bool upload = type.rfind("multipart/form-data", 0) == 0;
      if (length > kMaxUpload) return;
      std::string body, got;
      if (upload) {
        // The command part, then the file part up to the closing boundary: the file hashed.
        auto b = type.find("boundary=");
        std::string boundary = b == std::string::npos ? "" : type.substr(b + 9);
        // The boundary may be quoted in the header but appears bare in the body, so the quotes are
        // cut off.
        if (boundary.size() > 1 && boundary.front() == '"')
          boundary = boundary.substr(1, boundary.size() - 2);
        const std::string closing = "\r\n--" + boundary + "--\r\n";
        size_t start = std::string::npos;
        while (true) {
          auto f = buf.find("name=\"file\"");
          if (f != std::string::npos && (start = buf.find("\r\n\r\n", f)) != std::string::npos)
            break;
          // Until the file part's blank line is found, nothing is erased, so buf.size() is the
          // amount of body received. Once it reaches length with no file part found, more reading
          // would wait for bytes that do not belong to this body.
          if (buf.size() > (64u << 10) || buf.size() >= length || !Fill(st, c, buf, buf.size() + 1))
            return;
        }
        // From here start is the number of body bytes ahead of the file's first byte. The file's
        // size follows from it: a length of 1000, a start of 200 and a closing line of 18 leave
        // 782 bytes to hash.
        start += 4;
        // The sizes are unsigned, so without this test the subtraction below would wrap round to a
        // huge count.
        if (length < start + closing.size()) return;
        buf.erase(0, start);
        devicesoftwarestorage::Sha256 h;
        for (uint64_t left = length - start - closing.size(); left > 0;) {
          if (buf.empty() && !Fill(st, c, buf, 1)) return;
          // Taking no more than left keeps the closing boundary out of the hash, even when it came
          // in the same read as the file's last bytes.
          size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
          h.Update(buf.data(), n);
          buf.erase(0, n);
          left -= n;
        }
        if (!Fill(st, c, buf, closing.size())) return;
        // With a wrong closing line no hash is passed on, and Answer refuses the upload just as it
        // does a damaged image.
        got = buf.compare(0, closing.size(), closing) == 0
                  ? devicesoftwarestorage::Sha256::Hex(h.Final())
                  : "";
        buf.erase(0, closing.size());
      } else {
        if (length > (64u << 10) || !Fill(st, c, buf, length)) return;
        body = buf.substr(0, length);
        buf.erase(0, length);
      }
      // The spaces around the path tie the match to the request line's exact target, so a query
      // string gives 404. The body has been consumed by now, so the connection can go on after
      // either reply.
      const bool known = head.find(" /tarn-cgi/admin/firmwaremanagement.cgi ") != std::string::npos;
      std::string reply = known ? Answer(upload, body, got) : std::string();
      std::string out = known ? "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                              : "HTTP/1.1 404 Not Found\r\n";
      out += fmt::format("Content-Length: {}\r\n\r\n", reply.size()) + reply;
      if (!WriteAll(c, out)) return;
    }
  }
  // got: the hash of the uploaded file ("" when its framing was wrong).
  std::string Answer(bool upload, const std::string& body, const std::string& got) {
    // Connections have a thread each and share the version state, so it is read and changed under
    // the lock.
    std::lock_guard l(mu_);
    std::string method = "upgrade";
    if (upload && got != image_) {
      return nlohmann::json{{"apiVersion", "1.0"},
                            {"method", method},
                            {"error", {{"code", 100}, {"message", " Image damaged."}}}}
          .dump();
    }
    if (upload) {
      // The new image runs at once and waits for a commit, with the old one kept for a rollback:
      // 8.30.0 becomes inactive and, say, 8.40.16 active. A refused upload returns before this and
      // changes nothing.
      inactive_ = active_;
      active_ = installs_;
      committed_ = false;
      upgradedAt_ = fmt::format(
          "{:%FT%TZ}",
          fmt::gmtime(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now())));
    } else {
      // Parsing does not throw here: a malformed body yields a value that is no object, and so an
      // empty method. That, like status, changes nothing and gets the current state back.
      auto j = nlohmann::json::parse(body, nullptr, false);
      method = j.is_object() ? j.value("method", "") : "";
      if (method == "commit") committed_ = true;
      if (method == "rollback") std::swap(active_, inactive_);
    }
    nlohmann::json d{{"activeFirmwareVersion", active_},
                     {"activeFirmwarePart", "A"},
                     {"inactiveFirmwareVersion", inactive_},
                     {"isCommitted", committed_}};
    if (!upgradedAt_.empty()) d["lastUpgradeAt"] = upgradedAt_;
    return nlohmann::json{{"apiVersion", "1.0"}, {"context", ""}, {"method", method}, {"data", d}}
        .dump();
  }

  static constexpr uint64_t kMaxUpload = uint64_t{1} << 30;
  const std::string installs_, image_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  // Seed writes the same two versions into the device records, so record and device agree until an
  // upgrade changes the device.
  std::string active_ = "8.30.0", inactive_ = "8.20.0", upgradedAt_;
  bool committed_ = true;
  std::vector<std::jthread> conns_;  // touched by the accepting thread only
  std::jthread accept_;
};

// The child: cloud, download host and devices until the benchmarks are done.
void Serve(const benchsupport::Publish& publish) {
  // The same key signs all four images, and the cloud is given its public half.
  auto key = firmwareimage::NewKey();
  auto cloud = simcloud::DSDFunctions::Start("sn-key", "sw_key_0001", /*tls=*/true);
  auto files = simcloud::FileServer::Start();
  if (!key || !cloud || !files) std::_Exit(1);
  (*cloud)->SetFirmwareKey("camera-group", key->PublicPEM());
  nlohmann::json j{{"cloud", (*cloud)->BaseURL()},
                   {"cloudCA", (*cloud)->CACertPEM()},
                   {"filesCA", (*files)->CACertPEM()}};
  std::vector<std::unique_ptr<StreamDevice>> devices;
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("fwrss-{}", getpid());
  std::filesystem::create_directories(dir);
  for (int mib : {16, 128}) {
    for (int m = 0; m < 2; ++m) {
      const auto path = dir / "image";
      auto size = firmwareimage::Write(path.string(), {.payloadBytes = uint64_t(mib) << 20}, *key);
      if (!size) std::_Exit(1);
      std::ifstream f(path, std::ios::binary);
      std::string image((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      devicesoftwarestorage::Sha256 h;
      // The hash covers the complete file, signature included, as the upload is hashed that way
      // too. It is taken before the image is moved to the file server.
      h.Update(image.data(), image.size());
      const std::string url = fmt::format("/fw/{}", Target(m, mib));
      j["runs"][std::to_string(mib)]["images"].push_back(
          {{"version", Target(m, mib)},
           {"url", (*files)->URL(url)},
           {"hash", devicesoftwarestorage::Sha256::Hex(h.Final())}});
      (*files)->SetFile(url, std::move(image));
    }
    for (int i = 0; i < kDevices; ++i) {
      const auto& img = j["runs"][std::to_string(mib)]["images"][i % 2];
      // Each device accepts a single image, that of its model and size. Device 3 of the 128 MiB
      // run, for example, installs 8.50.128 and refuses anything else.
      devices.push_back(std::make_unique<StreamDevice>(Target(i % 2, mib), img["hash"]));
      j["runs"][std::to_string(mib)]["devices"].push_back(devices.back()->URL());
    }
  }
  std::filesystem::remove_all(dir);
  // Comes last, when the devices are listening and the files are in place. The devices are owned
  // by this function and stop when it returns.
  publish(j);
}

// The cloud and the download host have certificates of their own, hence one client for each CA.
http::client::Options Client(const std::string& ca) {
  return {.timeout = std::chrono::seconds(120), .ca_pem = ca};
}

struct Fixture : benchsupport::Store {
  Fixture() : benchsupport::Store("fwrssbench") {
    auto cloud = std::make_shared<http::client::Client>(Client(g_peer["cloudCA"]));
    auto files = std::make_shared<http::client::Client>(Client(g_peer["filesCA"]));
    engine = std::make_unique<policy::Handler>(*store, policy::Options{});
    std::shared_ptr<const cgi::Handler> c =
        cgi::New(std::make_shared<httpnet::StaticAuthenticationObserver>(false));
    devicesoftwaredeployer::Dependencies deps{
        .db = db,
        .dsdCloudBaseURL = g_peer["cloud"],
        .eventSource = store.get(),
        .policyHandler = devicesoftwaredeployer::NewPolicyHandler(*engine)};
    // The factory-default handler is built on the same device client.
    deps.deviceHTTP = c;
    deps.factoryDefaultHandler = std::make_shared<const factorydefault::Handler>(c);
    devicemodel::CloudSettings cs;
    cs.sw_info_api_key = "sw_key_0001";
    devicesoftwaredeployer::Settings s{
        .site = types::Site{.ID = "site-1"},
        .track = track::NewStable(),
        .cloudClient = [cloud](const http::client::Request& r,
                               const http::client::Sink& k) { return cloud->Do(r, k); },
        .cloud = cs};
    s.firmwareDeployment.cacheRoot = dir / "device_deploy_cache";
    s.firmwareDeployment.privateDir = dir;
    s.firmwareDeployment.downloadClient = [files](const http::client::Request& r,
                                                  const http::client::Sink& k) {
      return files->Do(r, k);
    };
    s.firmwareDeployment.deviceChangeTimeout = 120s;
    dsd = devicesoftwaredeployer::Handler::New(std::move(deps), std::move(s));
    dsd->Firmware().initializeCache();
    // This policy is not written to the store; it goes to deployFirmware directly.
    policy.ID = "fw-policy";
    policy.Manual = false;
    policy.Settings.emplace();
    policy.Settings->FirmwareDeploy = types::FirmwareDeploySetting{};
  }
  // The directory also holds the image cache, so it is removed once the deployer that uses it is
  // gone.
  ~Fixture() {
    dsd.reset();
    engine.reset();
    store.reset();
    (void)db->Close();
    std::filesystem::remove_all(dir);
  }
  // Each call is a transaction of its own, so a record is visible to the other threads as soon as
  // Put returns.
  void Put(const auto& v) {
    auto tx = store->MustBegin(true);
    tx.MustPut(v);
    tx.MustCommit();
  }
  // Models and devices of a run; the device IDs.
  std::vector<std::string> Seed(int mib) {
    const auto& run = g_peer["runs"][std::to_string(mib)];
    std::vector<types::SelectableFirmware> steps;
    for (int m = 0; m < 2; ++m) {
      const auto& img = run["images"][m];
      types::SelectableFirmware s;
      // Version, address and hash come from what the child published and go into both the model's
      // firmware list and the devices' desired firmware, so the two agree.
      s.Version = img["version"];
      s.URLToBin = img["url"];
      s.Hash = img["hash"];
      s.Category = types::FirmwareSelectionCategory("SUPPORTED");
      steps.push_back(s);
      types::DeviceModel model;
      model.HardwareID = types::HardwareID(kModels[m]);
      model.Firmware.emplace();
      types::FirmwareInfo f;
      f.Version = s.Version;
      f.URLToBin = s.URLToBin;
      f.Hash = s.Hash;
      f.Track = "active";
      f.BuildStage = "final";
      model.Firmware->Final.push_back(f);
      Put(model);
    }
    std::vector<std::string> ids;
    for (int i = 0; i < kDevices; ++i) {
      types::Device d;
      // The size is part of the ID, so the two runs use separate records: 16 gives ACCC8E100000
      // onwards, 128 gives ACCC8E800000 onwards.
      d.DeviceID = fmt::format("ACCC8E{:02X}{:04X}", mib, i);
      d.IP = "127.0.0.1";
      d.PresentationURL = run["devices"][i];
      d.Username = "root";
      d.Password = "pass";
      d.HardwareID = kModels[i % 2];
      d.FirmwareVersion = "8.30.0";
      d.InactiveFirmwareVersion = "8.20.0";
      d.DesiredFirmware = steps[i % 2].DesiredFirmware();
      Put(d);
      ids.push_back(d.DeviceID);
    }
    return ids;
  }
  types::Device Read(const std::string& id) {
    auto tx = store->MustBegin(false);
    types::Device d;
    tx.MustGet(id, &d);
    tx.MustRollback();
    return d;
  }
  // As the inventory does: each device's running version into its record once it changes.
  void Mirror(std::stop_token st, const std::vector<std::string>& ids, int mib) {
    http::client::Client c(http::client::Options{.timeout = 5s});
    const auto& urls = g_peer["runs"][std::to_string(mib)]["devices"];
    while (!st.stop_requested()) {
      for (size_t i = 0; i < ids.size(); ++i) {
        http::client::Request r;
        r.method = "POST";
        r.url = urls[i].get<std::string>() + "tarn-cgi/admin/firmwaremanagement.cgi";
        r.body = R"({"apiVersion":"1.0","method":"status"})";
        auto resp = c.Do(r);
        // A device that does not answer, or answers with something other than JSON, is passed over
        // and asked again in the next round.
        if (!resp) continue;
        auto j = nlohmann::json::parse(resp->body, nullptr, false);
        if (j.is_discarded()) continue;
        const std::string active = j["data"].value("activeFirmwareVersion", "");
        // Written on a change alone; otherwise ten commits would reach the store in each round,
        // with just 20 ms between rounds, and weigh on the measured run.
        if (Read(ids[i]).FirmwareVersion != active) {
          types::Device patch;
          patch.DeviceID = ids[i];
          patch.FirmwareVersion = active;
          Put(patch);
        }
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  std::unique_ptr<policy::Handler> engine;
  std::shared_ptr<devicesoftwaredeployer::Handler> dsd;
  types::Policy policy;
};

void BM_UpgradeTenDevices(benchmark::State& state) {
  // Made when the benchmark first runs, by which time g_peer is filled, and shared by both sizes.
  // A namespace-scope object would be constructed before main.
  static Fixture f;
  const int mib = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto ids = f.Seed(mib);
    // The thread uses ids by reference; ids is declared first and so outlives it.
    std::jthread mirror([&](std::stop_token st) { f.Mirror(st, ids, mib); });
    state.ResumeTiming();
    std::atomic<int> failed{0};
    {
      // Leaving this block joins the ten threads, so the timed part lasts until the slowest
      // upgrade has ended.
      std::vector<std::jthread> jobs;
      for (const auto& id : ids) {
        jobs.emplace_back([&, id] {
          auto st =
              devicesoftwaredeployer::FirmwareDeploymentPeer{f.dsd->Firmware()}.deployFirmware(
                  f.policy, f.Read(id));
          if (!st) {
            fmt::print(stderr, "{}: {}\n", id, st.error().Message());
            ++failed;
          }
        });
      }
    }
    state.PauseTiming();
    // Assigning an empty thread requests a stop and joins the old one, so the mirror makes no more
    // writes while the records are checked.
    mirror = {};
    for (size_t i = 0; i < ids.size(); ++i) {
      auto d = f.Read(ids[i]);
      // A deployment that reported success still counts as failed unless its record shows the
      // target version and a completed state.
      if (d.FirmwareVersion != Target(static_cast<int>(i % 2), mib) || !d.FirmwareDeploy ||
          d.FirmwareDeploy->State != types::FirmwareDeployState::kCompleted)
        ++failed;
    }
    state.ResumeTiming();
    if (failed) {
      state.SkipWithError("not every device was upgraded");
      break;
    }
  }
  state.counters["image_MiB"] = mib;
  state.counters["devices"] = kDevices;
  state.counters["maxrss_MiB"] = benchsupport::PeakRSSMiB();
}
// One iteration, as a device keeps its new version: a second round would seed 8.30.0 for devices
// that no longer run it. The small images go first because the peak never falls, so growth in the
// second figure is due to the larger ones. Real time is used as the work is done on other threads
// and in the child.
BENCHMARK(BM_UpgradeTenDevices)
    ->Arg(16)
    ->Arg(128)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return benchsupport::RunWithPeerChild(argc, argv, g_peer, Serve);
}
