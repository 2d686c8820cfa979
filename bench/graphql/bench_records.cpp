// The management API's devices query over 200 converted devices, answered from the API model
// records through their field readers (what the endpoint does), and from the same answer held
// as one JSON document read by the default resolver (the JSON representation, not counting
// the cost of building the document); both written once as text. BENCH_RECORDS_DUMP=<file>
// writes that document, for comparing with other builds of the engine.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>

#include "api/devicemanagement/convert.h"
#include "api/devicemanagement/schema.h"
#include "graphql/record.h"
#include "graphql/service.h"

namespace {

// Two ways of answering one query are timed here over the same 200 records. Payload builds the
// records with a Resolver that takes its lookups from this class, which gives fixed answers.
// SchemaAnswering puts a value behind the devices field, and Serve runs kQuery against that schema
// in the timed loop. The JSON variant first executes the query once over the records and then
// serves the resulting document, so it depends on the record path being right.
class Sources : public devicemanagement::RecordSources {
 public:
  types::RecommendedFirmwareRule GetRecommendedFirmwareRule() const override {
    return types::RecommendedFirmwareRule::kLTS;
  }
  bool IsDiduZazidozodeSerialNumber(const std::string&) const override { return false; }
  std::optional<types::DeviceWithModel> GetDeviceWithModel(const std::string&) const override {
    return std::nullopt;
  }
};

// Used both to build the JSON document and to serve from it. The document holds just the fields
// selected here, __typename included, so the two uses must stay the same text, or the default
// resolver would look for members that were never written.
constexpr const char* kQuery =
    R"({ devices(input: {}) { totalCount devices { __typename id name moniker serial address
  deviceType manufacturer modelName firmwareVersion isPartOfSite present credentialsStatus dailyNetworkLoss status
  ... on TarnDevice { hasDefaultPassword isSupported httpsStatus
    warranty { warrantyDate endOfSupport state }
    installedApplications { appId name niceName version status }
    firmwareDeploy { fromVersion toVersion state stateChanged }
    policyConnections { status statusText statusChanged policy { id name tags settings { ssh ftp prumV2 } } } } } } })";

std::shared_ptr<const devicemanagement::DevicesPayload> Payload() {
  // Static, so it still exists after this function returns its records, while the resolver r is
  // gone by then.
  static Sources sources;
  devicemanagement::Resolver r(sources);
  auto p = std::make_shared<devicemanagement::DevicesPayload>();
  types::Policy policy;
  policy.ID = "5f7c1a2e-0000-4000-8000-000000000001";
  policy.Name = "Hardening";
  policy.Tags = std::vector<std::string>{"security", "site"};
  policy.Settings =
      types::TarnSettings{.Ftp = false, .SSH = false, .PrumV2 = types::PRUMSetting::kOff};
  // One policy object is shared by the 200 devices; the connection c, with its own DeviceID, is
  // made anew for each.
  const auto shared_policy = std::make_shared<const types::Policy>(policy);
  for (int i = 0; i < 200; ++i) {
    types::DeviceWithModel d;
    // Six upper-case hex digits follow the prefix: device 199 becomes ACCC8E0000C7.
    d.DeviceID = fmt::format("ACCC8E{:06X}", i);
    d.IP = fmt::format("10.0.{}.{}", i / 250, i % 250 + 1);
    d.PresentationURL = "https://" + *d.IP + "/";
    d.Manufacturer = "Tarn";
    d.ModelName = "P3265-LVE";
    d.SSDPFriendlyName = "Camera " + std::to_string(i);
    d.Name = "Entrance " + std::to_string(i);
    d.FirmwareVersion = "11.8.61";
    d.NetworkStatus = types::NetworkStatus::kReachable;
    d.CredentialsStatus = true;
    d.IsPartOfSite = true;
    d.IsSupported = true;
    // Cycles through 0, 1 and 2, so the records do not all carry the same number.
    d.DailyNetworkLoss = i % 3;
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
    d.FirmwareDeploy = types::FirmwareDeploy{};
    d.FirmwareDeploy->FromVersion = "11.7.57";
    d.FirmwareDeploy->ToVersion = "11.8.61";
    d.FirmwareDeploy->State = types::FirmwareDeployState::kCompleted;
    // The last argument is in nanoseconds, a quarter of a second, so this time has a fraction to
    // be written while the policy's StatusChanged has none.
    d.FirmwareDeploy->StateChanged = timeutil::Time::Date(2024, 6, 1, 3, 0, 0, 250'000'000);
    types::DevicePolicyConnection c{.DeviceID = d.DeviceID,
                                    .Status = types::PolicyStatus::kApplied};
    c.StatusChanged = timeutil::Time::Date(2024, 6, 1, 4, 0, 0);
    p->Devices.push_back(r.newGQLDeviceInterface(true, {{shared_policy, c}}, d));
  }
  p->TotalCount = static_cast<std::int64_t>(p->Devices.size());
  return p;
}

// A schema whose devices query answers with the value.
std::shared_ptr<graphql::Schema> SchemaAnswering(graphql::Value devices) {
  auto schema = devicemanagement::MustLoadSchema();
  // The resolver captures the value and ignores its parameters, so building the answer is not part
  // of a request.
  schema->SetResolver("Query", "devices",
                      [devices](const graphql::ResolveParams&) { return devices; });
  return schema;
}

// One service handles the whole run, so whatever it sets up at construction stays outside the
// timing. The bytes counter is the size of the last body; comparing it between the two benchmarks
// shows whether they wrote equally long answers.
void Serve(benchmark::State& state, std::shared_ptr<graphql::Schema> schema) {
  graphql::Service svc(std::move(schema));
  graphql::Request req;
  req.query = kQuery;
  std::any ctx;
  size_t bytes = 0;
  for (auto _ : state) {
    auto a = svc.ServeText(req, ctx);
    bytes = a.body.size();
    benchmark::DoNotOptimize(a);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_DevicesFromRecordsText(benchmark::State& state) {
  Serve(state, SchemaAnswering(graphql::RecordValue(Payload())));
}

void BM_DevicesFromJsonText(benchmark::State& state) {
  // The same answer as one JSON document, with the type names the default resolver needs.
  graphql::Service records(SchemaAnswering(graphql::RecordValue(Payload())));
  graphql::Request req;
  req.query = kQuery;
  auto doc =
      std::make_shared<const graphql::Json>(records.Execute(req, std::any())["data"]["devices"]);
  // Runs before the timed loop. The library may call this function several times while it settles
  // the iteration count, and each call replaces the file.
  if (const char* dump = std::getenv("BENCH_RECORDS_DUMP")) std::ofstream(dump) << doc->dump();
  // The value gets the owning pointer together with the address it reads from, so the document
  // need not be copied for the resolver.
  Serve(state, SchemaAnswering(graphql::Value::Borrow(doc, doc.get())));
}

BENCHMARK(BM_DevicesFromRecordsText)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DevicesFromJsonText)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
