// generateSystemReport and generateDeviceInventory through the GraphQL service over a real
// store, inventory and policy store, with the report generator itself.
#include "api/devicemanagement/systemreports.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "api/devicemanagement/endpoint.h"
#include "api/devicemanagement/schema.h"
#include "api/userauthorization/userauthorization.h"
#include "base/base64/base64.h"
#include "devices/fakes_test.h"
#include "pkg/zemra/cgi/cgi.h"
#include "pkg/zemra/snapshot/snapshot.h"
#include "pkg/zemra/users/users.h"
#include "testing/tempdir/tempdir.h"
#include "types/store_test.h"

namespace devicemanagement {
namespace {

using namespace std::chrono_literals;
using graphql::Json;

// Wires the GraphQL service to real handlers over the base fixture's store. A test writes records
// with Put, sends a mutation with Run, and reads the reply through Decoded or ErrorOf.
class SystemReportsTest : public types::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal assertion in the base SetUp leaves only that function, so without this check the
    // code below would go on without a usable store.
    if (HasFatalFailure()) return;
    // The base fixture keeps ownership of the store. The empty deleter lets the mutation root hold
    // a shared_ptr without deleting the store a second time.
    store_shared_ = std::shared_ptr<eventsource::Handler>(store_.get(), [](auto*) {});
    auto deps = devices::testing::FakeDependencies(
        store_.get(), std::make_shared<httpnet::StaticAuthenticationObserver>(false));
    devices::Settings settings;
    settings.maxNbrOfSiteDevices = 10;
    auto root = std::make_shared<ResolverRoot>();
    root->devicesHandler = std::make_shared<devices::Handler>(deps, settings);
    root->policyHandler = std::make_shared<policy::Handler>(*store_, policy::Options{});
    // Kept so that TearDown can reach the device handler after the service is gone.
    root_ = root;
    auto m = std::make_shared<MutationRoot>();
    m->store = store_shared_;
    systemreport::Options o;
    o.dir = dir_.str();
    o.cpuInterval = 0ms;
    o.logWait = 0ms;
    o.version = "3.25.1";
    // The reports share the handlers the resolvers use, so both work on the same inventory and
    // policies.
    m->reports = NewSystemReports(root->devicesHandler, root->policyHandler, o);
    auto schema = MustLoadSchema();
    RegisterPermissionDirective(*schema);
    RegisterQueryResolvers(*schema, root);
    RegisterMutationResolvers(*schema, root, m);
    service_ = NewGQLServer(schema, {});
  }
  void TearDown() override {
    // The service goes first so that no new request can start work, then background tasks finish
    // while the handler still exists. The null check covers a SetUp that returned early.
    service_.reset();
    if (root_) root_->devicesHandler->WaitForBackgroundTasks();
    root_.reset();
  }
  template <class T>
  void Put(const T& r) {
    // Each record is committed in its own transaction before Put returns, so the next mutation can
    // read it.
    auto tx = store_->MustBegin(true);
    tx.MustPut(r);
    tx.MustCommit();
  }
  Json Run(const std::string& query) {
    graphql::Request r;
    r.query = query;
    return service_->Execute(r,
                             std::any(userauthorization::WithCaller({}, "user-1", {"qiv_admin"})));
  }
  static std::string ErrorOf(const Json& out) {
    return out.contains("errors") ? out["errors"][0]["message"].get<std::string>() : "";
  }
  // Returns the decoded member, or "" after a failed expectation. The failures are not fatal, so
  // the test goes on and its own comparison shows what was missing. Null is checked at both levels
  // because a GraphQL error can null the field or the whole data object.
  std::string Decoded(const Json& out, const char* field, const char* member) {
    EXPECT_EQ(ErrorOf(out), "");
    if (!out.contains("data") || out["data"].is_null() || out["data"][field].is_null()) return "";
    auto d = base64::Decode(out["data"][field][member].get<std::string>());
    EXPECT_TRUE(d);
    return d ? *d : "";
  }

  testing_support::TempDir dir_;
  std::shared_ptr<eventsource::Handler> store_shared_;
  std::shared_ptr<ResolverRoot> root_;
  std::shared_ptr<graphql::Service> service_;
};

TEST_F(SystemReportsTest, SystemReportThroughTheMutation) {
  std::ofstream(dir_ / "sitectrl.log") << "log\n";
  const std::string zip = Decoded(
      Run(R"(mutation { generateSystemReport(input: {text: "the camera at the gate"}) { base64 } })"),
      "generateSystemReport", "base64");
  // These four bytes are the signature of a ZIP local file header. Entry names are stored
  // uncompressed in such headers, so a plain text search finds them.
  EXPECT_TRUE(zip.starts_with("PK\x03\x04"));
  EXPECT_NE(zip.find("Server/user_input.txt"), std::string::npos);
  EXPECT_NE(zip.find("Server/sitectrl.log"), std::string::npos);
  const std::string err = ErrorOf(
      Run(R"(mutation { generateSystemReport(input: {text: "t", maxFileSize: 200}) { base64 } })"));
  // The actual size depends on the archive's content, so only the text around that number is
  // compared.
  EXPECT_TRUE(err.starts_with("encoded file too large: ") && err.ends_with(" bytes, 200 maximum"))
      << err;
  // Neither the successful run nor the one over the limit may leave a work file behind. The log
  // written above does not match the prefix, because its name has a dot where the prefix has an
  // underscore.
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("sitectrl_")) << e.path();
  }
}

TEST_F(SystemReportsTest, InventoryByIDsAndByFilter) {
  auto a = devices::testing::NewDevice("ACCC8E0000A1", "10.0.0.1");
  a.IsPartOfSite = true;
  // The comma and the quotes force CSV quoting: the cell must be wrapped in quotes and each inner
  // quote doubled.
  a.Name = "gate, \"east\"";
  a.NetworkStatus = types::NetworkStatus::kReachable;
  a.CredentialsStatus = true;
  Put(a);
  auto b = devices::testing::NewDevice("ACCC8E0000A2", "10.0.0.2");
  b.IsPartOfSite = true;
  // A spreadsheet would take a cell starting with "=" for a formula, so the report is expected to
  // put an apostrophe in front of it.
  b.Name = "=1+1";
  b.NetworkStatus = types::NetworkStatus::kDisconnected;
  Put(b);
  types::Policy visible, hidden;
  visible.ID = "0c6f6b58-8d2f-4bd0-9c57-1f1d3c7d0a01";
  visible.Name = "Base";
  visible.Settings = types::TarnSettings{};
  visible.DeviceConnections = {types::NewDevicePolicyConnection("ACCC8E0000A1")};
  hidden.ID = "0c6f6b58-8d2f-4bd0-9c57-1f1d3c7d0a02";
  hidden.Name = "Hidden";
  hidden.Settings = types::TarnSettings{};
  // Both policies are connected to the first device, so the "[Base]" cell below shows that the
  // hidden one is left out.
  hidden.Hidden = true;
  hidden.DeviceConnections = {types::NewDevicePolicyConnection("ACCC8E0000A1")};
  Put(visible);
  Put(hidden);

  const std::string header =
      "Model Name,Device status,IP Address,Serial Number,Firmware,Policies,Name,Warranty "
      "expiration,"
      "Discontinued date,End of support,\n";
  // The IDs are out of order on purpose: rows must follow the request. ACCC8E0000FF has no record
  // and must yield neither a row nor an error.
  const std::string csv = Decoded(
      Run(R"(mutation { generateDeviceInventory(input: {selection: {restrict: ["ACCC8E0000A2", "ACCC8E0000FF", "ACCC8E0000A1"]}}) { base64CSV } })"),
      "generateDeviceInventory", "base64CSV");
  // The header and each row end in a comma after the tenth column. The unset model, firmware and
  // date values stay as empty cells, so the columns keep their places.
  EXPECT_EQ(csv, header +
                     ",not connected,10.0.0.2,ACCC8E0000A2,,,'=1+1,,,,\n"
                     ",connected,10.0.0.1,ACCC8E0000A1,,[Base],\"gate, \"\"east\"\"\",,,,\n");

  // Only the first device has "gate" in its name, so the second must not appear.
  const std::string filtered = Decoded(
      Run(R"(mutation { generateDeviceInventory(input: {selection: {filter: {freeTextSearch: "gate"}}}) { base64CSV } })"),
      "generateDeviceInventory", "base64CSV");
  EXPECT_EQ(filtered,
            header + ",connected,10.0.0.1,ACCC8E0000A1,,[Base],\"gate, \"\"east\"\"\",,,,\n");

  // The filter's own error comes back as it is.
  const std::string err = ErrorOf(Run(
      R"(mutation { generateDeviceInventory(input: {selection: {filter: {propertyFilters: [{property: dailyNetworkLoss, operator: Equal, comparand: "x"}]}}}) { base64CSV } })"));
  // The comparand "x" cannot be used with this property. The message goes on with a device that
  // the test does not pin, so only its start is compared.
  EXPECT_TRUE(err.starts_with(R"(failed to use filter {"dailyNetworkLoss" "=" "x"} for device )"))
      << err;
}

}  // namespace
}  // namespace devicemanagement
