// One application package deployed to a simulated device, 1 MiB and then 64 MiB: downloaded
// into the file cache, streamed to the device, confirmed from its list. The device and the
// download host run in a child process, so that the peak resident set size counted here
// (maxrss_MiB, the process's high-water mark) is the deployer's alone: it stays flat when the
// package grows, as the package is never held in memory.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "bench/common/peerchild.h"
#include "bench/common/store.h"
#include "devicesoftwaredeployer/applications/peer_test.h"
#include "devicesoftwaredeployer/handler.h"
#include "pkg/httpnet/observer.h"
#include "pkg/zemra/cgi/cgi.h"
#include "policy/handler.h"
#include "testing/simcloud/files.h"
#include "testing/simdevice/simdevice.h"

namespace {

// The same ID has to appear in the package header, the device's desired application and the
// policy, so all three take it from here.
constexpr std::int64_t kApp = 414839;
nlohmann::json g_peer;  // what the child serves

// The text header comes first and the rest is filled with 'x' to the exact size: 1 gives 1048576
// bytes, 64 gives 67108864. The version follows the size, so the two packages count as different
// versions of one application.
std::string Package(int mib) {
  std::string p = fmt::format("APP name=upgrader; version={}.0.0; id={}\n", mib, kApp);
  p.resize(static_cast<std::size_t>(mib) << 20, 'x');
  return p;
}

// Returns the SHA-256 digest of the data as hex text, not the data itself in hex.
std::string Hex(const std::string& data) {
  devicesoftwarestorage::Sha256 h;
  h.Update(data.data(), data.size());
  return devicesoftwarestorage::Sha256::Hex(h.Final());
}

// The child: a device and a download host until the benchmarks are done.
void Serve(const benchsupport::Publish& publish) {
  auto sim = simdevice::SimDevice::Start();
  auto files = simcloud::FileServer::Start();
  if (!sim || !files) std::_Exit(1);
  nlohmann::json j{{"device", (*sim)->URL()}, {"ca", (*files)->CACertPEM()}};
  // Packages are keyed by their size as text, "1" and "64". Deploy looks them up by the same key,
  // so a size added to the benchmark's arguments must be added here too.
  for (int mib : {1, 64}) {
    auto pkg = Package(mib);
    const std::string path = fmt::format("/apps/upgrader-{}.eap", mib);
    // The hash is taken before the next line moves the package into the file server, after which
    // pkg no longer holds the data.
    j["packages"][std::to_string(mib)] = {{"url", (*files)->URL(path)}, {"hash", Hex(pkg)}};
    (*files)->SetFile(path, std::move(pkg));
  }
  // Published only once both files are in place. The device and the file server are locals, so
  // they serve no longer than this call lasts.
  publish(j);
}

struct Fixture : benchsupport::Store {
  Fixture() : benchsupport::Store("apprssbench") {
    // The client is given the file server's own CA certificate, published by the child, to check
    // the HTTPS download against.
    auto client = std::make_shared<http::client::Client>(
        http::client::Options{.timeout = std::chrono::seconds(120), .ca_pem = g_peer["ca"]});
    devicesoftwarestorage::Handler::Options o;
    // The lambda captures the shared pointer by value, which keeps the client alive after this
    // constructor returns.
    o.httpClient = [client](const http::client::Request& r, const http::client::Sink& s) {
      return client->Do(r, s);
    };
    // The cache lies under the fixture's directory, so the destructor removes the downloaded
    // packages along with the database.
    o.root = dir / "device_deploy_cache";
    o.privateDir = dir;
    storage = std::make_shared<devicesoftwarestorage::Handler>(std::move(o));
    if (!storage->CreateCacheFolders()) std::abort();
    engine = std::make_unique<policy::Handler>(*store, policy::Options{});
    std::shared_ptr<const cgi::Handler> c =
        cgi::New(std::make_shared<httpnet::StaticAuthenticationObserver>(false));
    devicemodel::CloudSettings cs;
    cs.sw_info_api_key = "unused";
    devicesoftwaredeployer::Dependencies deps{
        .db = db,
        .dsdCloudBaseURL = "https://127.0.0.1:1/deviceSoftwareDeploy",
        .eventSource = store.get(),
        .policyHandler = devicesoftwaredeployer::NewPolicyHandler(*engine),
        .applicationDeployer = std::make_shared<const dulo::Handler>(dulo::New(c))};
    deps.deployStorage = storage;
    dsd = devicesoftwaredeployer::Handler::New(
        std::move(deps),
        {.site = types::Site{.ID = "site-1"}, .track = track::NewStable(), .cloud = cs});
    // This policy is not written to the store; Deploy hands it straight to the deployer.
    policy.ID = "apps";
    policy.Manual = false;
    policy.Settings = types::TarnSettings{};
    policy.Settings->ApplicationDeploy = types::ApplicationDeploySetting{{kApp}, true};
  }
  // The deployer goes before the engine and store it was given, and the database is closed before
  // its directory is deleted.
  ~Fixture() {
    dsd.reset();
    engine.reset();
    store.reset();
    (void)db->Close();
    std::filesystem::remove_all(dir);
  }
  // Points the one device at the package of the given size and runs the deployment to its end.
  // With mib 64 the device is asked for version 64.0.0, with the URL and hash published under
  // "64". The ID is the same on each call, so the second call updates the same device.
  void Deploy(int mib) {
    types::Device d;
    d.DeviceID = "ACCC8E012345";
    d.IP = "127.0.0.1";
    d.PresentationURL = g_peer["device"];
    d.Username = "root";
    d.Password = "pass";
    d.NetworkStatus = types::NetworkStatus::kReachable;
    d.CredentialsStatus = true;
    d.IsPartOfSite = true;
    const auto& p = g_peer["packages"][std::to_string(mib)];
    d.DesiredApplications = {{.ID = kApp,
                              .Name = "upgrader",
                              .Version = fmt::format("{}.0.0", mib),
                              .URLToBin = p["url"],
                              .APIKeyToBin = "key",
                              .Hash = p["hash"]}};
    // Committed first, because the deployer is passed only the device ID and not this record.
    auto tx = store->MustBegin(true);
    tx.MustPut(d);
    tx.MustCommit();
    // A failed deployment ends the process, so that its time is not reported as a result.
    if (!devicesoftwaredeployer::ApplicationsPeer{dsd->Apps()}.deployAllApplications(d.DeviceID,
                                                                                     policy))
      std::abort();
  }

  std::shared_ptr<devicesoftwarestorage::Handler> storage;
  std::unique_ptr<policy::Handler> engine;
  std::shared_ptr<devicesoftwaredeployer::Handler> dsd;
  types::Policy policy;
};

void BM_DeployPackage(benchmark::State& state) {
  // Built on the first call, when g_peer is already filled; a global fixture would be constructed
  // before main and find it empty. Both sizes share it.
  static Fixture f;
  const int mib = static_cast<int>(state.range(0));
  for (auto _ : state) f.Deploy(mib);
  state.counters["package_MiB"] = mib;
  state.counters["maxrss_MiB"] = benchsupport::PeakRSSMiB();
}
// The small package must run first: the peak never falls, so after 64 MiB the figure for 1 MiB
// would show the larger run's peak. One iteration each, as a repeat would ask for a version the
// device has already been given.
BENCHMARK(BM_DeployPackage)
    ->Arg(1)
    ->Arg(64)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

// A custom main is needed because the child's addresses, certificate and hashes must be in g_peer
// before the first benchmark builds its fixture.
int main(int argc, char** argv) {
  return benchsupport::RunWithPeerChild(argc, argv, g_peer, Serve);
}
