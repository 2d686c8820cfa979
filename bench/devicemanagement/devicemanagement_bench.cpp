// The management API's devices query over 2,000 stored site devices, end to end: query text in,
// response text out, through the endpoint's service with the server's limits, the real
// inventory and policy store. Four shapes select every device field: unpaged, filtered,
// sorted, and filtered+sorted+paged; the unpaged one also over 2,500 devices.
// Before the runs it writes the workload (schema, queries, the unpaged answer's devices as
// JSON) to BENCH_DM_WORKLOAD (default ./devicemanagement_workload) for bench.js, and reports
// the peak memory one unpaged query adds. run.sh runs both and prints the ratios.
// BM_DevicesInMemory runs the same queries over pages read once beforehand: the conversion,
// the execution and the response text without the store read.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <new>

#include "api/devicemanagement/endpoint.h"
#include "api/devicemanagement/resolver.h"
#include "api/devicemanagement/schema.h"
#include "api/devicemanagement/storeroot.h"
#include "api/userauthorization/userauthorization.h"
#include "bench/common/store.h"
#include "devices/handler.h"
#include "graphql/record.h"
#include "pkg/zemra/cgi/cgi.h"
#include "pkg/zemra/snapshot/snapshot.h"

namespace {

using graphql::Json;

constexpr int kDevices = 2000;
// The unpaged answer of a larger site as well, every field answered.
constexpr int kLargeSite = 2500;

constexpr const char* kFields =
    R"(totalCount factoryDefaultCount devices { __typename id name bonjourName moniker comment
  serial address deviceType manufacturer modelName modelNumber modelDescription presentationUrl hostname firmwareVersion
  isPartOfSite ipViaDHCP present isManaged credentialsStatus dailyNetworkLoss status
  ... on TarnDevice {
    firmwareInformation { track { name isLatest latestVersion } isLatest latestVersion isUnknown }
    installedApplications { appId name niceName version status configurationPage operationsBlocked }
    desiredFirmwareVersion
    firmware { policy { rule displayName hasSelectableFirmware } selected { version track category firmwareId }
      selectable { version track category willFactoryDefault firmwareId willRollback }
      hasAvailableRecommendedUpgrade isUnsupported lastUpgradeAt }
    desiredApplications { appId version }
    firmwareDeploy { fromVersion toVersion state stateChanged status statusCategory }
    applicationDeploys { appId fromVersion toVersion state stateChanged status }
    warranty { warrantyStartDate warrantyDate warrantyYears endOfSupport endOfLife state }
    hasDefaultPassword snapshot
    policyConnections { status statusText statusChanged detailedStatus { setting status statusText }
      policy { id name notes tags manual settings { ssh ftp bonjour prumV2 upnp zeroConf httpAuthentication } } }
    isSupported factoryDefaulted isRootPasswordNotSet
    remoteAccessStatus { status pubKey accessPermissions }
    blockDeviceInterfaceStatus httpsStatus } })";

struct Shape {
  const char* name;
  const char* input;
};
const Shape kShapes[] = {
    {"unpaged", "selectionPartOfSite: {}"},
    {"filtered",
     R"(selectionPartOfSite: {filter: {propertyFilters: [{property: moniker, comparand: "door"}]}})"},
    {"sorted", "sortBy: moniker_DESC, selectionPartOfSite: {}"},
    {"filtered_sorted_paged",
     R"(skip: 100, take: 50, sortBy: moniker_DESC, selectionPartOfSite: {filter: {propertyFilters: [{property: moniker, comparand: "door"}]}})"},
};

std::string Query(const Shape& s) {
  return fmt::format("{{ devices(input: {{{}}}) {{ {} }} }}", s.input, kFields);
}

types::Device MakeDevice(int i, int devices) {
  types::Device d;
  d.DeviceID = fmt::format("ACCC8E{:06X}", i);
  d.IP = fmt::format("10.{}.{}.{}", i / 62500, i / 250 % 250, i % 250 + 1);
  d.PresentationURL = "https://" + *d.IP + "/";
  d.Manufacturer = "Tarn";
  d.ModelName = i % 4 == 0 ? "P3265-LVE" : "M3086-V";
  d.ModelNumber = "P3265";
  d.ModelDescription = "Dome camera";
  d.FirmwareVersion = "11.8.61";
  d.SSDPFriendlyName = fmt::format("Camera {}", i);
  d.BonjourFriendlyName = fmt::format("tarn-{}", d.DeviceID);
  d.Name = fmt::format("{} {:04}", i % 3 == 0 ? "back door" : "corridor", (i * 7919) % devices);
  d.Comment = "installed 2024";
  d.Hostname = fmt::format("cam{}", i);
  d.NetworkStatus = types::NetworkStatus::kReachable;
  d.CredentialsStatus = true;
  d.HasDefaultPassword = i % 5 == 0;
  d.IsRootPasswordNotSet = i % 50 == 0;
  d.DailyNetworkLoss = i % 4;
  d.IsPartOfSite = true;
  d.IPViaDHCP = true;
  d.IsSupported = true;
  d.HTTPSStatus = types::HTTPSStatus::kSupported;
  d.FirmwareInformation =
      types::FirmwareInformation{.Track = types::FirmwareTrack{"LTS 2024", true, "11.8.61"},
                                 .IsLatest = true,
                                 .LatestVersion = "11.8.61"};
  d.Warranty = types::Warranty{
      .WarrantyStartDate = "2022-01-01", .WarrantyDate = "2027-01-01", .WarrantyYears = 5};
  d.InstalledApplications =
      std::vector<types::InstalledApplication>{{.Name = "vmd",
                                                .NiceName = "Motion Guard",
                                                .Version = "4.5",
                                                .ID = 1,
                                                .Status = types::ApplicationStatus::kRunning},
                                               {.Name = "lpr",
                                                .NiceName = "Plate Reader",
                                                .Version = "2.1",
                                                .ID = 2,
                                                .Status = types::ApplicationStatus::kStopped}};
  d.DesiredApplications =
      std::vector<types::DesiredApplication>{{.ID = 1, .Name = "vmd", .Version = "4.6"}};
  d.FirmwareDeploy = types::FirmwareDeploy{.FromVersion = "11.7.57", .ToVersion = "11.8.61"};
  d.FirmwareDeploy->State = types::FirmwareDeployState::kCompleted;
  d.FirmwareDeploy->StateChanged = timeutil::Time::Date(2024, 5, 1, 3);
  return d;
}

struct Fixture {
  benchsupport::Store store{"devicemanagement_bench"};
  std::shared_ptr<devicemanagement::ResolverRoot> root =
      devicemanagement::NewStoreRoot(*store.store);
  std::shared_ptr<graphql::Service> service;
  std::any context = std::any(userauthorization::WithCaller({}, "bench", {"qiv_admin"}));

  explicit Fixture(int devices) {
    auto tx = store.store->MustBegin(true);
    std::vector<types::DevicePolicyConnection> conns;
    for (int i = 0; i < devices; ++i) {
      tx.MustPut(MakeDevice(i, devices));
      conns.push_back(
          {.DeviceID = fmt::format("ACCC8E{:06X}", i), .Status = types::PolicyStatus::kApplied});
    }
    for (int p = 0; p < 2; ++p) {
      types::Policy pol;
      pol.ID = fmt::format("5f7c1a2e-0000-4000-8000-00000000000{}", p);
      pol.Name = p ? "Hardening" : "Audio off";
      pol.Tags = std::vector<std::string>{"security", "site"};
      pol.Settings = types::TarnSettings{.Ftp = false, .SSH = p == 1};
      pol.DeviceConnections = conns;
      tx.MustPut(pol);
    }
    tx.MustCommit();
    auto schema = devicemanagement::MustLoadSchema();
    devicemanagement::RegisterPermissionDirective(*schema);
    devicemanagement::RegisterQueryResolvers(*schema, root);
    service = devicemanagement::NewGQLServer(schema, ServerLimits());
  }
  // The limits the server runs with (the built-in ones unless the environment sets others).
  static devicemanagement::EndpointOptions ServerLimits() {
    devicemanagement::EndpointOptions o;
    devicemanagement::ApplyLimitsFromEnv(o);
    return o;
  }
  std::string Run(const std::string& query) const {
    graphql::Request r;
    r.query = query;
    return service->ServeText(r, context).body;
  }
};

Fixture& F() {
  static Fixture f(kDevices);
  return f;
}
Fixture& Large() {
  static Fixture f(kLargeSite);
  return f;
}

// Live and peak bytes of operator new while gCounting is set (SQLite's own allocations are
// not counted). Off during the timed runs: the counting would tax only our side.
std::atomic<bool> gCounting{false};
std::atomic<std::int64_t> gLive{0}, gPeak{0};

// The peak heap one unpaged query adds over what is live before it: what it allocates and
// frees while counting, so blocks allocated before and freed during it count negative.
double PeakMiBOfOneUnpagedQuery() {
  const std::string q = Query(kShapes[0]);
  F().Run(q);  // warm caches
  gLive = 0;
  gPeak = 0;
  gCounting.store(true, std::memory_order_relaxed);
  std::string body = F().Run(q);
  gCounting.store(false, std::memory_order_relaxed);
  benchmark::DoNotOptimize(body.data());
  return static_cast<double>(gPeak.load()) / 1048576.0;
}

void WriteWorkload() {
  const char* env = std::getenv("BENCH_DM_WORKLOAD");
  const std::filesystem::path dir = env ? env : "devicemanagement_workload";
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(DEVICEMANAGEMENT_SCHEMA, dir / "schema.graphql",
                             std::filesystem::copy_options::overwrite_existing);
  Json queries = Json::object();
  for (const auto& s : kShapes) queries[s.name] = Query(s);
  queries[fmt::format("unpaged_{}", kLargeSite)] = Query(kShapes[0]);
  std::ofstream(dir / "queries.json") << queries.dump(1);
  // The stored devices as the unpaged answer shows them: graphql-js resolves over these.
  for (auto [fixture, file] :
       {std::pair{&F(), "devices.json"}, std::pair{&Large(), "devices_large.json"}}) {
    Json answer = Json::parse(fixture->Run(Query(kShapes[0])));
    if (answer.contains("errors")) {
      fmt::print(stderr, "workload query failed: {}\n", answer["errors"].dump());
      std::abort();
    }
    std::ofstream(dir / file) << answer["data"]["devices"]["devices"].dump();
    const std::size_t bytes = fixture->Run(Query(kShapes[0])).size();
    fmt::print("workload written to {} ({} devices, unpaged answer {:.1f} MiB)\n",
               (dir / file).string(), answer["data"]["devices"]["devices"].size(),
               bytes / 1048576.0);
  }
}

void BM_DevicesQuery(benchmark::State& state) {
  const Shape& shape = kShapes[state.range(0)];
  const std::string q = Query(shape);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string body = F().Run(q);
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  state.SetLabel(shape.name);
  state.counters["answer_KiB"] = static_cast<double>(bytes) / 1024;
}
BENCHMARK(BM_DevicesQuery)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// The unpaged form over the larger site, every field answered.
void BM_DevicesQueryLargeSite(benchmark::State& state) {
  const std::string q = Query(kShapes[0]);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string body = Large().Run(q);
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  state.SetLabel(fmt::format("unpaged_{}", kLargeSite));
  state.counters["answer_KiB"] = static_cast<double>(bytes) / 1024;
}
BENCHMARK(BM_DevicesQueryLargeSite)->Unit(benchmark::kMillisecond);

// The devices query over pages read from the store once: Query.devices answers the prebuilt
// page of its shape (converted on every request, as the store's resolver does), so that the
// figure holds the conversion, the execution and the response text only.
struct InMemory {
  std::vector<devices::Page> pages;
  std::vector<std::map<std::string, std::vector<devicemanagement::AppliedPolicy>>> applied;
  std::shared_ptr<const devicemanagement::RecordSources> sources =
      devicemanagement::NewRecordSources(F().root);
  std::shared_ptr<graphql::Service> service;
  std::size_t shape = 0;  // the page the next query answers (the benchmark runs on one thread)

  InMemory() {
    auto& handler = *F().root->devicesHandler;
    auto door = devicemanagement::buildFilter(
        Json::parse(R"({"propertyFilters": [{"property": "moniker", "comparand": "door"}]})"));
    pages.push_back(handler.GetDevicesSorted("", 0, 0, true));
    pages.push_back(handler.FilterDevicesPartOfSite(*door, "", 0, 0).value());
    pages.push_back(handler.GetDevicesSorted("moniker_DESC", 0, 0, true));
    pages.push_back(handler.FilterDevicesPartOfSite(*door, "moniker_DESC", 100, 50).value());
    const auto policies = F().root->policyHandler->AllPolicies();
    for (const auto& page : pages)
      applied.push_back(devicemanagement::policiesForDevice(policies, page.devices));
    auto schema = devicemanagement::MustLoadSchema();
    devicemanagement::RegisterPermissionDirective(*schema);
    devicemanagement::RegisterQueryResolvers(*schema, F().root);
    schema->SetResolver("Query", "devices",
                        devicemanagement::Recovering(
                            [this](const graphql::ResolveParams& p) { return Answer(p); }));
    service = devicemanagement::NewGQLServer(schema, Fixture::ServerLimits());
  }
  errors::Result<graphql::Value> Answer(const graphql::ResolveParams&) const {
    const auto& page = pages[shape];
    const auto& byDevice = applied[shape];
    auto out = std::make_shared<devicemanagement::DevicesPayload>();
    out->TotalCount = page.total;
    out->Devices.reserve(page.devices.size());
    devicemanagement::Resolver conv(*sources);
    for (const auto& d : page.devices) {
      out->Devices.push_back(conv.newGQLDeviceInterface(true, byDevice.at(d.DeviceID), d));
      if (d.IsRootPasswordNotSet.value_or(false)) ++out->FactoryDefaultCount;
    }
    return graphql::RecordValue(
        std::shared_ptr<const devicemanagement::DevicesPayload>(std::move(out)));
  }
  std::string Run(const std::string& query) const {
    graphql::Request r;
    r.query = query;
    return service->ServeText(r, F().context).body;
  }
};

InMemory& M() {
  static InMemory m;
  return m;
}

void BM_DevicesInMemory(benchmark::State& state) {
  const Shape& shape = kShapes[state.range(0)];
  const std::string q = Query(shape);
  M().shape = static_cast<std::size_t>(state.range(0));
  // The same answer as through the store.
  if (M().Run(q) != F().Run(q)) {
    state.SkipWithError("the in-memory answer differs from the stored one");
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string body = M().Run(q);
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  state.counters["answer_KiB"] = static_cast<double>(bytes) / 1024;
}
BENCHMARK(BM_DevicesInMemory)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  WriteWorkload();
  fmt::print("peak heap (operator new) of one unpaged query: {:.1f} MiB\n",
             PeakMiBOfOneUnpagedQuery());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

namespace {

// The parts of the unpaged query: reading the devices, reading the policies.
void BM_ReadSiteDevices(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(F().root->devicesHandler->GetDevicesSorted("", 0, 0, true));
}
BENCHMARK(BM_ReadSiteDevices)->Unit(benchmark::kMillisecond);

void BM_ReadPolicies(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(F().root->policyHandler->AllPolicies());
}
BENCHMARK(BM_ReadPolicies)->Unit(benchmark::kMillisecond);

}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  if (!gCounting.load(std::memory_order_relaxed)) return p;
  const std::int64_t live = gLive.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                            static_cast<std::int64_t>(malloc_usable_size(p));
  std::int64_t peak = gPeak.load(std::memory_order_relaxed);
  while (live > peak && !gPeak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  if (gCounting.load(std::memory_order_relaxed))
    gLive.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
