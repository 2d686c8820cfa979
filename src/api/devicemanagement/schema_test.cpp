/*
 * Pins down the embedded GraphQL schema: field order, arguments, permissions, deprecations, type
 * counts and its full introspection answer. The fixture loads one schema for the whole suite, and
 * its tests only read from it. Several figures appear both here and in the last line printed by
 * the external script, so a schema change usually means updating the lists, the counts, the golden
 * file and that line together. The test of MustLoadSchema stands apart and builds a schema of its
 * own.
 */
#include "api/devicemanagement/schema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "graphql/service.h"
#include "testing/needs/needs.h"
#include "testing/sourcedir/sourcedir.h"

namespace devicemanagement {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

const std::filesystem::path kTestdata = testing_support::SourceDir() / "testdata";

// A file that cannot be opened yields an empty string, so a missing golden file shows up as a
// mismatch in the comparison.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keeps the order in which the type holds its fields, which the order checks below depend on.
std::vector<std::string> FieldNames(const graphql::Type* t) {
  std::vector<std::string> out;
  for (const auto& f : t->fields) out.push_back(f.name);
  return out;
}

class SchemaTest : public ::testing::Test {
 protected:
  // Runs once before the suite's first test. The load error is put into the failure message, since
  // without a schema the other tests have nothing to look at.
  static void SetUpTestSuite() {
    auto s = LoadSchema();
    ASSERT_TRUE(s) << s.error().Message();
    schema_ = *s;
  }
  static const graphql::Type* T(std::string_view name) { return schema_->GetType(name); }
  static inline std::shared_ptr<graphql::Schema> schema_;
};

// ElementsAreArray compares order as well as content, so a root field that is added, removed or
// moved has to be changed here too. The lists hold 14 queries, 56 mutations and 3 subscriptions,
// the same numbers the introspection script must print.
TEST_F(SchemaTest, RootFieldsInOrder) {
  EXPECT_THAT(FieldNames(schema_->QueryType()),
              ElementsAreArray({"devices", "policies", "site", "systemLogs", "systemSummary",
                                "organizations", "organization", "about", "fetchSnapshot", "tasks",
                                "taskGroup", "firmwarePolicies", "installableApplications",
                                "appToInstallCount"}));
  EXPECT_THAT(FieldNames(schema_->MutationType()),
              ElementsAreArray({"createPolicy",
                                "createPolicyV2",
                                "updatePolicy",
                                "updatePolicyV2",
                                "executePolicies",
                                "cancelFirmwareDeployments",
                                "removePolicy",
                                "applySitePolicy",
                                "removeSitePolicy",
                                "addDevicePolicyConnection",
                                "removeDevicePolicyConnection",
                                "setDevicePolicyConnections",
                                "updateSite",
                                "updateSiteV2",
                                "connectToCloud",
                                "disconnectFromCloud",
                                "setSiteProxy",
                                "addIpRange",
                                "deleteIpRange",
                                "scanIpRanges",
                                "setBasicAuthAllowed",
                                "resetDiduZazidozode",
                                "restartDiduZazidozode",
                                "addDevicesPassword",
                                "addDevicesToSite",
                                "addDevicesToSiteV2",
                                "discoverAndAddDevices",
                                "removeDevicesFromSite",
                                "refreshAllDevices",
                                "refreshDevices",
                                "updateDevice",
                                "setDevicePassword",
                                "setDeviceRootPassword",
                                "setDeviceRootPasswordOnAll",
                                "generateSystemReport",
                                "generateDeviceInventory",
                                "leaseDeviceAccess",
                                "signPluginRequest",
                                "restartDevice",
                                "selectFirmwares",
                                "deployApplications",
                                "installApplication",
                                "removeApplication",
                                "setApplicationState",
                                "setSystemManagedApplications",
                                "updatePlugin",
                                "getSiteCsr",
                                "setSiteCerts",
                                "setFirmwarePolicy",
                                "setAutomatedFirmwareUpgrades",
                                "enableSiteRemoteAccess",
                                "disableSiteRemoteAccess",
                                "enableDeviceRemoteAccess",
                                "disableDeviceRemoteAccess",
                                "triggerDeviceDiscovery",
                                "addExistingDeviceUserToBeMaintainedByTheSystem"}));
  EXPECT_THAT(FieldNames(schema_->SubscriptionType()),
              ElementsAreArray({"deviceChangeEvent", "siteChangeEvent", "deviceDiscoveryResult"}));
}

// Every argument is "input" (Organization.site takes "id"); optional only where a client may omit
// it.
TEST_F(SchemaTest, ArgumentsAndPermissions) {
  // Exceptions to the usual rules are collected by name and compared as whole lists afterwards.
  // That way a new exception fails the test, and so does an old one that has gone. Names arrive in
  // the order query, mutation, subscription, and in field order within each.
  std::vector<std::string> optionalInputs, noDirective, withViewer;
  for (const graphql::Type* root :
       {schema_->QueryType(), schema_->MutationType(), schema_->SubscriptionType()}) {
    for (const auto& f : root->fields) {
      // Fatal, so the test stops at the first root field that takes more than one argument.
      ASSERT_LE(f.args.size(), 1u) << f.name;
      if (!f.args.empty()) {
        EXPECT_EQ(f.args[0].name, "input") << f.name;
        // With no default value, a client that omits an optional input is not given a silent
        // replacement by the schema.
        EXPECT_FALSE(f.args[0].defaultValue) << f.name;
        if (!f.args[0].type->IsNonNull()) optionalInputs.push_back(f.name);
      }
      const graphql::AppliedDirective* perm = nullptr;
      for (const auto& d : f.directives)
        if (d.name == "permissions") perm = &d;
      // A field without the directive is noted and skipped, because the operation checks below
      // read the directive's arguments.
      if (!perm) {
        noDirective.push_back(f.name);
        continue;
      }
      const auto& ops = perm->args["operations"];
      // Only mutations are listed here; a query or subscription with two operations passes without
      // being recorded.
      if (root == schema_->MutationType() && ops.size() == 2) withViewer.push_back(f.name);
      // The first position is checked, so the order of operations in the document matters: the
      // same two names swapped would fail.
      EXPECT_EQ(ops[0], "qiv_admin") << f.name;
    }
  }
  EXPECT_THAT(optionalInputs,
              ElementsAreArray({"policies", "appToInstallCount", "installApplication"}));
  EXPECT_THAT(noDirective, ElementsAreArray({"leaseDeviceAccess", "signPluginRequest",
                                             "updatePlugin", "triggerDeviceDiscovery"}));
  EXPECT_THAT(withViewer, ElementsAreArray({"refreshAllDevices", "refreshDevices"}));
  const auto* perm = schema_->GetDirective("permissions");
  ASSERT_NE(perm, nullptr);
  EXPECT_THAT(perm->locations, ElementsAreArray({"FIELD_DEFINITION"}));
  // Both the list and its items are non-null, so the directive cannot be written with a null list
  // or a null operation.
  EXPECT_EQ(perm->args.at(0).type->ToString(), "[Operation!]!");
}

TEST_F(SchemaTest, DeprecationsAndDescriptions) {
  // Root fields are counted apart from the fields of other types, and input fields and enum values
  // have counters of their own. When a count is off, the counter tells in which kind of place to
  // look.
  int root = 0, fields = 0, inputFields = 0, enumValues = 0;
  std::vector<std::string> undocumented, badReasons;
  // Does nothing for an element that is not deprecated. Otherwise it raises the counter passed in,
  // and records the place if the reason lacks the fixed ending, so one run reports every bad
  // reason.
  auto reason = [&](const std::optional<std::string>& r, int& counter, const std::string& where) {
    if (!r) return;
    ++counter;
    if (!r->ends_with(", will be removed 2025-01-31")) badReasons.push_back(where);
  };
  // A missing description and an empty one count as the same fault.
  auto doc = [&](const std::optional<std::string>& d, const std::string& where) {
    if (!d || d->empty()) undocumented.push_back(where);
  };
  for (const graphql::Type* t : schema_->Types()) {
    // Types the engine marks as built in are left out, as their descriptions and deprecations do
    // not come from the document.
    if (t->builtin) continue;
    doc(t->description, t->name);
    bool isRoot = t == schema_->QueryType() || t == schema_->MutationType() ||
                  t == schema_->SubscriptionType();
    for (const auto& f : t->fields) {
      doc(f.description, t->name + "." + f.name);
      reason(f.deprecationReason, isRoot ? root : fields, t->name + "." + f.name);
      // Arguments are checked for a description only; a deprecated argument would not be counted.
      for (const auto& a : f.args) doc(a.description, t->name + "." + f.name + "(" + a.name + ")");
    }
    for (const auto& f : t->inputFields) {
      doc(f.description, t->name + "." + f.name);
      reason(f.deprecationReason, inputFields, t->name + "." + f.name);
    }
    for (const auto& v : t->enumValues) {
      doc(v.description, t->name + "." + v.name);
      reason(v.deprecationReason, enumValues, t->name + "." + v.name);
    }
  }
  // The four counts add up to 27 + 18 + 6 + 1 = 52, the deprecations figure in the script's output
  // line. Deprecating or removing an element changes both places.
  EXPECT_EQ(root, 27);
  EXPECT_EQ(fields, 18);
  EXPECT_EQ(inputFields, 6);
  EXPECT_EQ(enumValues, 1);
  EXPECT_THAT(badReasons, IsEmpty());
  EXPECT_THAT(undocumented, IsEmpty());
  // Described as deprecated without the directive.
  const auto* set = schema_->MutationType()->FindField("setDevicePolicyConnections");
  // Such a field is deprecated in its text alone, so it is missing from the 27 counted above.
  // Adding the directive would raise that count and fail the check below.
  EXPECT_TRUE(set->description->starts_with("DEPRECATED:"));
  EXPECT_FALSE(set->deprecationReason);
}

TEST_F(SchemaTest, TypeCounts) {
  int enums = 0, inputs = 0, scalars = 0, emptyPayloads = 0;
  for (const graphql::Type* t : schema_->Types()) {
    if (t->builtin) continue;
    if (t->kind == graphql::TypeKind::Enum) ++enums;
    if (t->kind == graphql::TypeKind::InputObject) ++inputs;
    if (t->kind == graphql::TypeKind::Scalar) ++scalars;
    // The size is tested first, so fields[0] is read only when there is exactly one field.
    if (t->kind == graphql::TypeKind::Object && t->fields.size() == 1 &&
        t->fields[0].name == "empty")
      ++emptyPayloads;
  }
  EXPECT_EQ(enums, 37);
  EXPECT_EQ(inputs, 76);
  EXPECT_EQ(scalars, 3);
  EXPECT_EQ(emptyPayloads, 30);
  struct Count {
    const char* type;
    size_t fields;
  };
  for (auto [type, n] :
       {Count{"DeviceInterface", 22}, Count{"OnvifDevice", 22}, Count{"TarnDevice", 39},
        Count{"Site", 32}, Count{"SummaryPayload", 18}, Count{"Organization", 10},
        Count{"TarnSettings", 13}, Count{"TarnSettingsInput", 13}}) {
    ASSERT_NE(T(type), nullptr) << type;
    // Taking the larger of the two sizes lets one table cover object types, whose members are in
    // fields, and input types, whose members are in inputFields.
    EXPECT_EQ(std::max(T(type)->fields.size(), T(type)->inputFields.size()), n) << type;
  }
  std::vector<std::string> impl;
  for (const auto* t : T("DeviceInterface")->possibleTypes) impl.push_back(t->name);
  EXPECT_THAT(impl, ::testing::UnorderedElementsAre("TarnDevice", "OnvifDevice"));
  // The interface's fields stand in TarnDevice in the interface's order.
  std::vector<std::string> common;
  // Picks the shared fields out of TarnDevice in its own order. Fields that only TarnDevice has
  // may stand between them: with 39 fields against the interface's 22, there are 17 of those.
  for (const auto& f : T("TarnDevice")->fields)
    if (T("DeviceInterface")->FindField(f.name)) common.push_back(f.name);
  EXPECT_EQ(common, FieldNames(T("DeviceInterface")));
  // OnvifDevice must match the interface exactly, with no fields of its own.
  EXPECT_EQ(FieldNames(T("OnvifDevice")), FieldNames(T("DeviceInterface")));
  std::vector<std::string> values;
  // The order and the mixed spelling of these values are both part of the check, as clients see
  // the names as written.
  for (const auto& v : T("PolicyStatusEnum")->enumValues) values.push_back(v.name);
  EXPECT_THAT(values, ElementsAreArray({"Pending", "UNSATISFIED", "AppliedWithError", "Applied",
                                        "Applying", "Cancelled", "CHECKING"}));
  EXPECT_EQ(T("SystemLogWhyEnum")->enumValues.size(), 32u);
  EXPECT_EQ(T("DeviceSortBy")->enumValues.size(), 30u);
  EXPECT_EQ(T("DeviceProperty")->enumValues.size(), 26u);
}

// Relies on LoadSchema having called RegisterRecordFields. A field added to a model type in the
// document needs a reader registered there as well.
TEST_F(SchemaTest, EveryFieldOfAModelRecordHasAReader) {
  EXPECT_THAT(schema_->UnreadFields(), IsEmpty());
}

// Answers the stored query in-process, with an empty context value. The indentation and the final
// newline are part of the golden file's content, so changing either means rewriting that file.
std::string Introspect(std::shared_ptr<const graphql::Schema> schema) {
  graphql::Service svc(std::move(schema));
  graphql::Request r;
  r.query = ReadFile(kTestdata / "introspection_query.graphql");
  return svc.Execute(r, std::any()).dump(2) + "\n";
}

// The answer to the reference implementation's introspection query, kept in the repository;
// DEVICEMANAGEMENT_UPDATE_GOLDEN=1 rewrites it. The reference implementation builds a client
// schema from it and, given schema.graphql, answers the same (reference/introspection.js).
TEST_F(SchemaTest, IntrospectionMatchesGoldenAndReferenceAcceptsIt) {
  const auto golden = kTestdata / "introspection.json";
  std::string got = Introspect(schema_);
  // Only the variable's presence counts, so even 0 rewrites the file. The temporary stream is
  // closed at the end of this statement, which puts the text on disk before the comparison reads
  // it back.
  if (std::getenv("DEVICEMANAGEMENT_UPDATE_GOLDEN")) std::ofstream(golden) << got;
  EXPECT_EQ(got, ReadFile(golden))
      << "rerun with DEVICEMANAGEMENT_UPDATE_GOLDEN=1 after a schema change";

  const std::string nodeModules =
      std::string(DEVICEMANAGEMENT_GRAPHQL_NODE_DIR) + "/node_modules/graphql";
  // The golden comparison has already run at this point, so a machine without node still checks
  // the answer and leaves out only the cross-check.
  if (std::system("node --version > /dev/null 2>&1") != 0 || !std::filesystem::exists(nodeModules))
    SC_SKIP_MISSING()
        << "node or the npm packages of libs/graphql/reference are missing (scripts/test-deps.sh)";
  // The time limit ends a script that hangs, and the quotes keep paths with spaces in one piece.
  // Error output is merged into standard output so that a failure message can show it.
  std::string cmd = "timeout 60 node '" +
                    (testing_support::SourceDir() / "reference" / "introspection.js").string() +
                    "' check '" + golden.string() + "' '" +
                    (testing_support::SourceDir() / "schema.graphql").string() + "' 2>&1";
  std::array<char, 4096> buf{};
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  while (size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  // The output is read to its end before closing, so the script cannot block on a full pipe. The
  // result is a wait status, and zero means a normal exit with code 0.
  int rc = pclose(p);
  EXPECT_EQ(rc, 0) << out;
  // The figures repeat those of the other tests: 37 enums and 76 inputs from TypeCounts, and 52
  // deprecations as the sum of the four counters. The whole line must match, so any extra output
  // from the script fails as well.
  EXPECT_EQ(out, "ok queries=14 mutations=56 subscriptions=3 enums=37 inputs=76 deprecations=52\n");
}

// If the document did not load, MustLoadSchema would end the process by a panic instead of
// returning null for the check below.
TEST(MustLoadSchema, LoadsTheEmbeddedDocument) {
  auto s = MustLoadSchema();
  ASSERT_NE(s, nullptr);
  EXPECT_NE(s->GetType("TarnDevice"), nullptr);
  EXPECT_TRUE(SchemaSDL().find("type Query {") != std::string::npos);
}

}  // namespace
}  // namespace devicemanagement
