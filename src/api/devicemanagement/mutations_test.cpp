// The mutations end to end: through the GraphQL service over a real store, inventory,
// policy store, task service and user-event table; the deployer and re-provisioning are
// fakes of the interfaces the mutations use.
#include "api/devicemanagement/mutations.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/uuid/uuid_io.hpp>
#include <mutex>
#include <thread>

#include "api/devicemanagement/endpoint.h"
#include "api/devicemanagement/schema.h"
#include "api/userauthorization/userauthorization.h"
#include "database/sql/tasks/dispatch.h"
#include "devices/fakes_test.h"
#include "pkg/zemra/cgi/cgi.h"
#include "pkg/zemra/snapshot/snapshot.h"
#include "pkg/zemra/users/users.h"
#include "remoteaccess/fakes_test.h"
#include "tasks/engine/dispatch.h"
#include "tasks/workers/adddevicetositev2/worker.h"
#include "testing/logcapture/logcapture.h"
#include "testing/simdevice/simdevice.h"
#include "types/store_test.h"

namespace devicemanagement {
namespace {

using namespace std::chrono_literals;
using graphql::Json;
using V = std::vector<std::string>;

// Policy IDs have to be well-formed UUIDs, because the mutations check the format before they look
// anything up. Their last character matters too: PutPolicy builds the name from it, so kPolicyA is
// stored as "P1" and kPolicyB as "P2".
constexpr char kSiteID[] = "5d1c8b0e-3a4f-4e6b-9c2d-7f8e9a0b1c2d";
constexpr char kPolicyA[] = "0c6f6b58-8d2f-4bd0-9c57-1f1d3c7d0a01";
constexpr char kPolicyB[] = "0c6f6b58-8d2f-4bd0-9c57-1f1d3c7d0a02";
// Serials are upper case on purpose: discoverAndAddDevices refuses the lower-case spelling
// "accc8e0000a1". kDevC also has a special role, since FakeDeployer::RemoveApplication refuses
// exactly this device.
constexpr char kDevA[] = "ACCC8E0000A1";
constexpr char kDevB[] = "ACCC8E0000A2";
constexpr char kDevC[] = "ACCC8E0000A3";

// The site handler's operations over the store (the record the fixture puts).
class StoreSite : public SiteOperations {
 public:
  explicit StoreSite(std::shared_ptr<eventsource::Handler> store) : store_(std::move(store)) {}
  std::string SiteID() const override { return kSiteID; }
  // The caller fills in just the fields it wants to change. The ID is forced here, so the write
  // lands on the fixture's one site record whatever ID the partial carried.
  errors::Status UpdateSite(types::Site partial) override {
    partial.ID = kSiteID;
    auto tx = store_->MustBegin(true);
    tx.MustPut(partial);
    return tx.Commit();
  }
  // Reads, changes and writes the ranges inside one write transaction, so no other writer can slip
  // in between the read and the put. MustGet relies on the site record that SetUp stored.
  types::Site::AddIPRangeResult AddIPRange(const std::string& name,
                                           const std::vector<std::string>& ranges) override {
    auto tx = store_->MustBegin(true);
    types::Site s;
    tx.MustGet(kSiteID, &s);
    auto r = s.AddIPRange(name, ranges);
    if (!r.Err) {
      // A fresh record with the ID and the new ranges is written back, not the whole site that was
      // read, so the put names no field that this operation did not change.
      types::Site partial;
      partial.ID = kSiteID;
      partial.IPRanges = s.IPRanges;
      tx.MustPut(partial);
      tx.MustCommit();
    } else {
      // A refused range leaves the stored site untouched. The result is returned on both paths, so
      // the resolver gets the error as well as the new range.
      tx.MustRollback();
    }
    return r;
  }
  errors::Status DeleteIPRange(const std::string& id) override {
    return DeleteSiteIPRange(*store_, kSiteID, id);
  }
  // The ID is left out here because UpdateSite fills it in.
  errors::Status SetBasicAuthAllowed(bool allowed) override {
    types::Site s;
    s.AllowBasicAuth = allowed;
    return UpdateSite(s);
  }
  // Fails on each call, so that SiteSettingsAndRanges can check that the handler's own text
  // reaches the client and that no event is stored for it.
  errors::Status ResetDiduZazidozode() override { return errors::Fail("resetSC already exists"); }
  errors::Status RestartDiduZazidozode() override { return errors::Ok(); }

 private:
  std::shared_ptr<eventsource::Handler> store_;
};

// Stands in for the deployer by writing one line per call into `calls`, in call order. Tests
// compare those lines to prove what a mutation handed over, and an empty list proves that the
// mutation refused the input before it got this far.
class FakeDeployer : public SoftwareDeployer {
 public:
  // The argument is ignored. The answer is empty until a test sets `recommended`, and that is how
  // FirmwareMutations gets both "there is no qivr recommended policy" and the later checks behind
  // it.
  std::optional<types::Policy> PolicyExists(const std::string&) override { return recommended; }
  // One accepted rule is enough: any other text, such as "NOPE", drives the "unsupported Rule"
  // path.
  bool IsSupportedFirmwarePolicyRule(const std::string& rule) override {
    return rule == "YUX_WEEKLY";
  }
  errors::Status SetFirmwarePolicyRule(const std::string& rule,
                                       const std::vector<std::string>& ids) override {
    calls.push_back(fmt::format("rule {} {}", rule, fmt::join(ids, ",")));
    return errors::Ok();
  }
  errors::Status SetAutomatedFirmwareUpgrades(bool automated) override {
    calls.push_back(fmt::format("automated {}", automated));
    return errors::Ok();
  }
  // Writes one line per device entry and reports as many started deployments as there are entries,
  // with no errors. One device with app 7 thus gives "deploy ACCC8E0000A1 7" and a count of 1.
  errors::Result<Deployed> DeployApplications(const std::vector<DeviceApplicationIDs>& apps,
                                              bool) override {
    for (const auto& a : apps)
      calls.push_back(fmt::format("deploy {} {}", a.DeviceID, fmt::join(a.AppIDs, ",")));
    return Deployed{static_cast<std::int64_t>(apps.size()), {}};
  }
  errors::Status RemoveApplication(const std::string& d, std::int64_t app, bool) override {
    // Recorded before the refusal below, so a refused removal still shows up in `calls`.
    calls.push_back(fmt::format("remove {} {}", d, app));
    // One device that fails lets a test mix outcomes in a single mutation: for kDevB and kDevC
    // together, one removal counts and the other becomes an error entry.
    if (d == kDevC) return errors::Fail("no access to device");
    return errors::Ok();
  }
  errors::Status SetApplicationState(const std::string& d, std::int64_t app,
                                     const std::string& state) override {
    calls.push_back(fmt::format("state {} {} {}", d, app, state));
    return errors::Ok();
  }
  errors::Status AddDULOsToSystemManagedDULOPolicy(const std::vector<std::int64_t>&) override {
    return errors::Ok();
  }

  std::optional<types::Policy> recommended;
  V calls;
};

class FakeReProvisioner : public ReProvisioner {
 public:
  // The order of the four entries is part of the contract: the test expects mqttPem to be built
  // from the second one.
  errors::Result<std::vector<std::string>> GenerateCSR() override {
    return std::vector<std::string>{"api", "mqtt", "ca", "cloud"};
  }
  // Judges the first certificate alone; the other three are ignored. The organization name is kept
  // only on success, so a test that finds "org" in orgName knows that the accepted path ran and
  // that the name came from the stored site.
  errors::Status SetNewCerts(const std::string& api, const std::string&, const std::string&,
                             const std::string&, const std::string& org) override {
    if (api != "good")
      return errors::Fail("validating signed certs failed, certs are not valid, bad");
    orgName = org;
    return errors::Ok();
  }
  std::string orgName;
};

// One object plays two roles: SetUp installs it both as the device remote-access handler and as
// the report generator. The lines it records and the texts it returns are built from its
// arguments, so a test can see what the resolver passed on.
class FakeDeviceRemoteAccessAndReports : public remoteaccess::DeviceRemoteAccess, public Reports {
 public:
  // The blocking form must not be used by the API, since a client would then wait for the whole
  // set-up on the device. A call here fails the running test, while StartInstallAndProvision is
  // the form that is expected.
  void InstallAndProvisionDeviceRemoteAccess(const types::DeviceRemoteAccessStatusAndConfig& c,
                                             const types::Device& d) override {
    ADD_FAILURE() << "the API waited for the set-up of " << d.DeviceID << " "
                  << c.RemoteAccessID.value_or("");
  }
  // AccessPermissions is dereferenced without a check, so the mutation has to fill it in. With
  // [VIDEO] and remote ID "r" the line reads "ACCC8E0000A1 r video=true audio=false auto=true"; an
  // unset auto-update would print as false.
  void StartInstallAndProvision(const types::DeviceRemoteAccessStatusAndConfig& c,
                                const types::Device& d) override {
    std::lock_guard lk(mu);
    installs.push_back(fmt::format("{} {} video={} audio={} auto={}", d.DeviceID,
                                   c.RemoteAccessID.value_or(""), c.AccessPermissions->Video,
                                   c.AccessPermissions->Audio, c.AutoupdateDulo.value_or(false)));
  }
  void RemoveDevicePolicy(const types::Device& d) override {
    calls.push_back("remove " + d.DeviceID);
  }
  // The size of 12 is made up and does not depend on the text. A limit below 10 fails, so
  // maxFileSize 5 gives "12 bytes, 5 maximum"; with no limit, or one of 10 or more, the text comes
  // back behind "zip:".
  errors::Result<std::string> GenerateFromAPI(const std::string& text,
                                              std::optional<std::int64_t> max) override {
    if (max && *max < 10)
      return errors::Failf("encoded file too large: {} bytes, {} maximum", 12, *max);
    return "zip:" + text;
  }
  // The IDs come back joined in the given order, which lets a test see that the resolver passed
  // them on unchanged.
  errors::Result<std::string> GenerateDeviceInventoryCSVByDeviceIDs(
      const std::vector<std::string>& ids) override {
    return fmt::format("csv:{}", fmt::join(ids, ","));
  }
  errors::Result<std::string> GenerateDeviceInventoryCSVByFilter(
      const devices::Filter& f) override {
    return "csv-filter:" + f.FreeTextSearch.value_or("");
  }
  // Taken while a line is added to `installs`; `calls` is filled without it.
  std::mutex mu;
  V calls, installs;
};

// The cloud's user-operations registry: takes every batch.
class FakeRegistry : public userevent::Registry {
 public:
  errors::Result<userevent::RegistryAnswer> PublishAndReturnBody(std::string_view data,
                                                                 std::string_view) override {
    // A batch lists its events newest first.
    Json batch = Json::parse(data);
    // Walking the batch backwards restores the order in which the events happened: a batch of [e3,
    // e2, e1] is appended as e1, e2, e3. The expected lists in the tests depend on this.
    for (auto it = batch.rbegin(); it != batch.rend(); ++it) events.push_back(*it);
    return userevent::RegistryAnswer{200, ""};
  }
  // Holds what has arrived since Events() last ran; that helper turns the entries into text and
  // then clears the list.
  std::vector<Json> events;
};

// Fixture around one GraphQL service. A test stores records with the Put helpers, sends a mutation
// through Run, and then looks at three places: the JSON answer, the handlers and fakes for the
// effect, and Events() for the audit trail. The base class supplies store_ and db_, which the real
// handlers share with the test's own reads and writes.
class MutationTest : public types::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone. Without this check the
    // set-up would go on with a store or database that may not exist.
    if (HasFatalFailure()) return;
    // The base class owns the store. The empty deleter makes a shared_ptr that can be handed to
    // the mutations without ever freeing it, so its holders must not use it after the base class
    // has let the store go.
    store_shared_ = std::shared_ptr<eventsource::Handler>(store_.get(), [](auto*) {});
    auto deps = devices::testing::FakeDependencies(
        store_.get(), std::make_shared<httpnet::StaticAuthenticationObserver>(false));
    devices::Settings settings;
    // Roomy enough for the tests, which put at most three devices on the site.
    settings.maxNbrOfSiteDevices = 10;
    settings.credentialTimeout = 5s;
    auto root = std::make_shared<ResolverRoot>();
    root->devicesHandler = std::make_shared<devices::Handler>(deps, settings);
    root->policyHandler = std::make_shared<policy::Handler>(*store_, policy::Options{});
    // Reads the store afresh on each call, so resolvers and tests see a site change as soon as it
    // is committed. The MustGet needs the site record that is stored further down, before the
    // first query can run.
    root->getSite = [this] {
      auto tx = store_->MustBegin(false);
      types::Site site;
      tx.MustGet(kSiteID, &site);
      return site;
    };
    root_ = root;
    m_ = std::make_shared<MutationRoot>();
    m_->store = store_shared_;
    m_->site = std::make_shared<StoreSite>(store_shared_);
    m_->tasks = std::make_shared<sql::TaskService>(db_);
    m_->userEvents = std::make_shared<userevent::Handler>(db_, userevent::Options{});
    // Events() needs a registry to send to; this one keeps the events so that they can be read
    // back.
    m_->userEvents->SetRegistry(registry_);
    // An absent URL is recorded as "NOT_SET", which keeps three cases apart: no URL given, an
    // empty URL given, and the callback not called at all, where proxy_ is still empty.
    m_->setProxy = [this](const std::optional<std::string>& url) {
      proxy_ = url.value_or("NOT_SET");
      return errors::Ok();
    };
    // Succeeds for any input, so an error from scanIpRanges cannot have come from the discovery
    // itself.
    m_->discoverOnce = [](const std::vector<std::string>&) { return errors::Ok(); };
    m_->deployer = deployer_;
    m_->reProvisionHandler = reprov_;
    m_->remoteAccessHandler = siteRemote_;
    m_->remoteAccessDeviceHandler = remote_;
    m_->reports = remote_;
    // Notes the requested delay in place of restarting, so a test can check both that a restart
    // was asked for and how far ahead.
    m_->restartAfter = [this](std::chrono::nanoseconds d) { restarts_.push_back(d); };
    // Refuses an empty password before it records the user; accounts_ therefore lists accepted
    // users only.
    m_->maintainDeviceAccount = [this](const std::string& u,
                                       const std::string& pw) -> errors::Status {
      if (pw.empty()) return errors::Fail("password empty");
      accounts_.push_back(u);
      return errors::Ok();
    };
    // The site has to exist before any test body runs, as getSite and AddIPRange both read it with
    // MustGet. The organization name is the one that ReProvisioning later finds in the fake's
    // orgName.
    types::Site site;
    site.ID = kSiteID;
    site.Name = "site";
    site.OrganizationName = "org";
    PutRecord(site);
    // The directive and both sets of resolvers are attached to the same schema object before the
    // service is built from it. root and m_ are shared with the resolvers, so a test can still
    // change a member of m_ afterwards and the next mutation sees it.
    auto schema = MustLoadSchema();
    RegisterPermissionDirective(*schema);
    RegisterQueryResolvers(*schema, root);
    RegisterMutationResolvers(*schema, root, m_);
    service_ = NewGQLServer(schema, {});
  }
  // The service goes first so that no new request can start work. Then the device handler's
  // background tasks are waited for, since they may still use the store, and after that root_ is
  // dropped. root_ is null when SetUp stopped early, hence the check.
  void TearDown() override {
    service_.reset();
    if (root_) root_->devicesHandler->WaitForBackgroundTasks();
    root_.reset();
  }

  // Uses a transaction of its own and commits it, so the record is visible to the very next
  // mutation. It must not be called while the test holds another write transaction.
  template <class T>
  void PutRecord(const T& r) {
    auto tx = store_->MustBegin(true);
    tx.MustPut(r);
    tx.MustCommit();
  }
  // Runs the query as an administrator named "user-1", the name that shows up in the audit lines.
  // Passing an empty user exercises the path where the context has no user ID. A failed mutation
  // does not throw here; its errors are part of the returned JSON.
  Json Run(const std::string& query, std::string user = "user-1") {
    graphql::Request r;
    r.query = query;
    return service_->Execute(
        r, std::any(userauthorization::WithCaller({}, std::move(user), {"qiv_admin"})));
  }
  // The error text of a failed mutation, or "" when it answered.
  static std::string ErrorOf(const Json& out) {
    // Reads the first error and ignores further ones. An empty string means there was no "errors"
    // entry at all, but a V2 mutation may still carry an error inside its payload, which has to be
    // checked separately.
    return out.contains("errors") ? out["errors"][0]["message"].get<std::string>() : "";
  }
  // Stores a supported, reachable device, so a test that wants an offline one must overwrite the
  // network status afterwards. Tests that need the device to answer pass the simulator's URL in
  // place of the default.
  void PutDevice(const std::string& id, bool site, const std::string& url = "http://127.0.0.1:9/") {
    auto d = devices::testing::NewDevice(id, "127.0.0.1");
    d.PresentationURL = url;
    d.IsPartOfSite = site;
    d.IsSupported = true;
    d.DeviceType = "TARN";
    d.NetworkStatus = types::NetworkStatus::kReachable;
    PutRecord(d);
  }
  // Stores a policy straight in the store, past the mutations' checks and without an event.
  // `firmware` marks it as the recommended firmware policy, the kind that
  // cancelFirmwareDeployments looks for. Without a root password the setting stays unset, which is
  // not the same as an empty password.
  void PutPolicy(const std::string& id, V connected, std::optional<std::string> rootPassword = {},
                 bool firmware = false) {
    types::Policy p;
    p.ID = id;
    p.Name = "P" + id.substr(id.size() - 1);
    // Settings is optional and must hold a value before the lines below write through it.
    p.Settings = types::TarnSettings{};
    p.Settings->RootPassword = rootPassword;
    if (firmware)
      p.Settings->FirmwareDeploy =
          types::FirmwareDeploySetting{types::FirmwarePolicyType::kQivrRecommended};
    std::vector<types::DevicePolicyConnection> conns;
    for (const auto& d : connected) conns.push_back(types::NewDevicePolicyConnection(d));
    p.DeviceConnections = conns;
    PutRecord(p);
  }
  std::vector<types::Policy> Policies() { return root_->policyHandler->AllPolicies(); }
  // Gives the device IDs in stored order. An unknown policy and a policy without connections both
  // come back as an empty list, so a test for removal has to ask the policy handler itself.
  V Connected(const std::string& policy) {
    V out;
    if (auto p = root_->policyHandler->Get(policy))
      for (const auto& c :
           p->DeviceConnections.value_or(std::vector<types::DevicePolicyConnection>{}))
        out.push_back(c.DeviceID);
    return out;
  }
  // The user events stored so far as "operation user d=device p=policy-id/name ...", oldest
  // first, as the cloud's registry gets them.
  V Events() {
    // Sends what has been stored since the last call and adds it to events_, so the result covers
    // the whole test so far and not just the newest events. Tests that want a difference compare
    // sizes before and after.
    auto sent = m_->userEvents->SendAndDeleteEvents();
    EXPECT_TRUE(sent) << (sent ? "" : sent.error().Message());
    for (const auto& e : registry_->events) {
      const Json& d = e["data"];
      std::string line = e["operation"].get<std::string>() + " " + e["userId"].get<std::string>();
      // Absent IDs and names print as empty text, which shows what the event did not carry. An
      // update without a name thus becomes "policy-updated user-1 p=/".
      if (d.contains("device")) line += " d=" + d["device"].value("id", "");
      if (d.contains("policy"))
        line += " p=" + d["policy"].value("id", "") + "/" + d["policy"].value("name", "");
      if (d.contains("app")) line += " a=" + d["app"].value("id", "");
      if (d.contains("deviceUser")) line += " u=" + d["deviceUser"].value("name", "");
      if (d.contains("firmwarePolicyRule"))
        line += " rule=" + d["firmwarePolicyRule"].get<std::string>();
      if (d.contains("upgradeAutomation"))
        line += " auto=" + d["upgradeAutomation"].get<std::string>();
      if (d.contains("appState")) line += " state=" + d["appState"].get<std::string>();
      events_.push_back(line);
    }
    // Without this the next call would format the same events again and append them to events_ a
    // second time.
    registry_->events.clear();
    return events_;
  }
  // Answers -1 when the query fails, so a broken query cannot pass for the "no tasks" that the
  // tests expect as 0.
  std::int64_t TaskCount() {
    auto tx = db_->MustBegin(false);
    auto v = tx.QueryRow("SELECT COUNT(*) FROM task");
    return v && v->Int() ? *v->Int() : -1;
  }

  // Non-owning view of the base class's store; see the empty deleter in SetUp.
  std::shared_ptr<eventsource::Handler> store_shared_;
  std::shared_ptr<ResolverRoot> root_;
  // Shared with the registered resolvers, so swapping a member during a test takes effect at once.
  // ReProvisioning uses this to switch the feature off.
  std::shared_ptr<MutationRoot> m_;
  std::shared_ptr<FakeDeployer> deployer_ = std::make_shared<FakeDeployer>();
  std::shared_ptr<FakeReProvisioner> reprov_ = std::make_shared<FakeReProvisioner>();
  std::shared_ptr<remoteaccess::testing::FakeSiteRemoteAccess> siteRemote_ =
      std::make_shared<remoteaccess::testing::FakeSiteRemoteAccess>();
  std::shared_ptr<FakeDeviceRemoteAccessAndReports> remote_ =
      std::make_shared<FakeDeviceRemoteAccessAndReports>();
  std::shared_ptr<FakeRegistry> registry_ = std::make_shared<FakeRegistry>();
  // The formatted events of the whole test, oldest first; Events() is the one place that appends
  // to it.
  V events_;
  std::shared_ptr<graphql::Service> service_;
  std::string proxy_;
  std::vector<std::chrono::nanoseconds> restarts_;
  V accounts_;
};

// One byte per character, so n is the length in bytes as well. The tests use 4096 and 4097 around
// the input limit, 257 and 300 around the notes limit, and 36 for a text as long as a UUID that is
// not one.
std::string Long(std::size_t n) { return std::string(n, 'n'); }

TEST_F(MutationTest, CreatePolicyV2ValidationOrderAndAudit) {
  // Compatibility mode is on during the table, so that a root password is refused and the order of
  // the checks can be seen.
  types::Site kvx;
  kvx.ID = kSiteID;
  kvx.KvxCompat = true;
  PutRecord(kvx);
  const std::string select = "{ policy { id name } error { kind } }";
  // A case has at most one kind of failure. `kind` is the error inside the payload, `error` is the
  // plain GraphQL error, and both are empty when the policy is created. The empty root password
  // would be refused by compatibility mode too; that it reports EMPTY_ROOT_PASSWORD shows which
  // check runs first.
  struct Case {
    std::string name, input, kind, error;
    bool stored;
  } cases[] = {
      {"4096-byte name", fmt::format(R"(name: "{}", settings: {{}})", Long(4096)), "", "", true},
      {"4097-byte name", fmt::format(R"(name: "{}", settings: {{}})", Long(4097)),
       "EXCEEDED_MAX_INPUT_LENGTH", "", false},
      {"4097-byte notes", fmt::format(R"(name: "n", notes: "{}", settings: {{}})", Long(4097)),
       "EXCEEDED_MAX_INPUT_LENGTH", "", false},
      {"empty root password before compatibility", R"(name: "e", settings: {rootPassword: ""})",
       "EMPTY_ROOT_PASSWORD", "", false},
      {"root password in compatibility mode", R"(name: "r", settings: {rootPassword: "x"})",
       "KVX_INCOMPATIBLE", "", false},
      {"notes over 256 bytes", fmt::format(R"(name: "t", notes: "{}", settings: {{}})", Long(257)),
       "", "the Notes field cannot be longer than 256 chars", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counts are taken anew for each case, because policies and events pile up over the loop.
    const auto before = Policies().size(), events = Events().size();
    Json out = Run(fmt::format("mutation {{ createPolicyV2(input: {{{}}}) {} }}", c.input, select));
    EXPECT_EQ(ErrorOf(out), c.error);
    // One policy more for the 4096-byte name, no change for the refused cases.
    EXPECT_EQ(Policies().size(), before + (c.stored ? 1 : 0));
    const auto& payload = out["data"]["createPolicyV2"];
    if (!c.kind.empty()) {
      EXPECT_EQ(payload["error"]["kind"], c.kind);
      EXPECT_TRUE(payload["policy"].is_null());
    }
    if (c.stored) {
      EXPECT_TRUE(payload["error"].is_null());
    }
    // A payload error is an answer and is audited; a plain error is not.
    EXPECT_EQ(Events().size(), events + (c.error.empty() ? 1 : 0));
  }
  // The list is oldest first, so the front is the first case. The event carries the name from the
  // input but no policy ID, hence nothing between "p=" and the slash.
  EXPECT_EQ(Events().front(), "policy-created user-1 p=/" + Long(4096));

  // The deprecated form turns every refusal into one general error and records nothing.
  const auto events = Events().size();
  EXPECT_EQ(
      ErrorOf(Run(
          R"(mutation { createPolicy(input: {name: "r", settings: {rootPassword: "x"}}) { policy { id } } })")),
      "unable to create policy");
  EXPECT_EQ(Events().size(), events);
  // The same input that was refused above now succeeds, so the compatibility flag was the reason.
  // The answer tells just whether a root password is set, not the password.
  kvx.KvxCompat = false;
  PutRecord(kvx);
  Json ok = Run(
      R"(mutation { createPolicyV2(input: {name: "r", settings: {rootPassword: "x"}}) { policy { name settings { rootPasswordSet } } } })");
  EXPECT_EQ(ok["data"]["createPolicyV2"]["policy"]["settings"]["rootPasswordSet"], true)
      << ok.dump();
}

TEST_F(MutationTest, UpdatePolicyV2ChecksAndEffects) {
  // Only kPolicyA exists. kPolicyB is a valid ID with no policy behind it, which separates the
  // format check from the lookup.
  PutPolicy(kPolicyA, {});
  struct Case {
    std::string input, select, error;
  } cases[] = {
      {fmt::format(R"(id: "{}")", Long(4097)), "policy { id }", "non valid policy update inputs"},
      {fmt::format(R"(id: "{}", notes: "{}")", kPolicyA, Long(4097)), "policy { id }",
       "non valid policy update inputs"},
      {R"(id: "not-a-uuid")", "policy { id }", "policy id is not in a valid UUID format"},
      {fmt::format(R"(id: "{}", name: "x")", kPolicyA), "policy { deviceConnections { status } }",
       "device connections in query"},
      {fmt::format(R"(id: "{}", name: "x")", kPolicyB), "policy { id }",
       fmt::format("policy with ID \"{}\" cannot be updated. It does not exist", kPolicyB)},
      // Any usual UUID form passes the check and goes on as given.
      {fmt::format(R"(id: "urn:uuid:{}", name: "x")", kPolicyB), "policy { id }",
       fmt::format("policy with ID \"urn:uuid:{}\" cannot be updated. It does not exist",
                   kPolicyB)},
  };
  // Each of these fails with a plain error, in contrast to the payload errors of createPolicyV2.
  // The checks below the loop then confirm that nothing was audited and that "P1" was not renamed
  // to "x".
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf(Run(fmt::format("mutation {{ updatePolicyV2(input: {{{}}}) {{ {} }} }}",
                                      c.input, c.select))),
              c.error)
        << c.input;
  }
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(root_->policyHandler->Get(kPolicyA)->Name, "P1");

  // Notes over 256 bytes are fine on update; no name leaves the event's name empty.
  Json out = Run(fmt::format(
      R"(mutation {{ updatePolicyV2(input: {{id: "{}", notes: "{}"}}) {{ policy {{ id notes }} }} }})",
      kPolicyA, Long(300)));
  EXPECT_EQ(ErrorOf(out), "");
  EXPECT_EQ(root_->policyHandler->Get(kPolicyA)->Notes, Long(300));
  // The event leaves the ID empty as well as the name, although the ID was part of the input.
  EXPECT_EQ(Events(), V{"policy-updated user-1 p=/"});
}

TEST_F(MutationTest, PolicyIDChecksOfEachMutation) {
  struct Case {
    std::string mutation, select, tooLong;
  } cases[] = {
      {"removePolicy", "id", "non valid policy removal inputs"},
      {"applySitePolicy", "policyConnection { policy { id } }",
       "non valid apply site policy inputs"},
      {"removeSitePolicy", "id", "non valid remove site policy inputs"},
  };
  // Two stages per mutation. The length check comes first and has a text of its own for each
  // mutation; the format check follows with one shared text. Long(36) passes the first and fails
  // the second, because it has the length of a UUID but not its form.
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf(Run(fmt::format(R"(mutation {{ {}(input: {{id: "{}"}}) {{ {} }} }})",
                                      c.mutation, Long(4097), c.select))),
              c.tooLong);
    EXPECT_EQ(ErrorOf(Run(fmt::format(R"(mutation {{ {}(input: {{id: "{}"}}) {{ {} }} }})",
                                      c.mutation, Long(36), c.select))),
              "policy id is not in a valid UUID format");
  }
  EXPECT_EQ(
      ErrorOf(Run(fmt::format(
          R"(mutation {{ addDevicePolicyConnection(input: {{id: "{}", deviceIds: []}}) {{ policyConnections {{ status }} }} }})",
          Long(4097)))),
      "non valid add device policy connection inputs");
  EXPECT_EQ(
      ErrorOf(Run(fmt::format(
          R"(mutation {{ removeDevicePolicyConnection(input: {{id: "{}", deviceIds: []}}) {{ empty }} }})",
          Long(4097)))),
      "non valid device policy connection removal inputs");
  // No policy is stored in this test, yet the error is about the selected fields and not about an
  // unknown policy. The query's selection is therefore checked before the policy is looked up.
  EXPECT_EQ(
      ErrorOf(Run(fmt::format(
          R"(mutation {{ applySitePolicy(input: {{id: "{}"}}) {{ policyConnection {{ policy {{ deviceConnections {{ status }} }} }} }} }})",
          kPolicyA))),
      "device connections in query");
  EXPECT_TRUE(Events().empty());
}

TEST_F(MutationTest, ApplySitePolicyConnectsTheSiteDevices) {
  PutDevice(kDevA, true);
  PutDevice(kDevB, true);
  // Not part of the site, so it must stay unconnected when the site policy is applied. kDevA is
  // connected beforehand and must not be listed twice.
  PutDevice(kDevC, false);
  PutPolicy(kPolicyA, {kDevA});
  Json out = Run(fmt::format(
      R"(mutation {{ applySitePolicy(input: {{id: "{}"}}) {{ policyConnection {{ policy {{ id }} }} }} }})",
      kPolicyA));
  ASSERT_EQ(ErrorOf(out), "");
  EXPECT_EQ(out["data"]["applySitePolicy"]["policyConnection"]["policy"]["id"], kPolicyA);
  auto conns = Connected(kPolicyA);
  // Sorted because the test is about which devices are connected, not about their order.
  std::sort(conns.begin(), conns.end());
  EXPECT_EQ(conns, (V{kDevA, kDevB}));
  EXPECT_TRUE(root_->policyHandler->Get(kPolicyA)->SiteConnection.has_value());
  EXPECT_EQ(Events(), V{fmt::format("site-policy-applied user-1 p={}/", kPolicyA)});

  EXPECT_EQ(ErrorOf(Run(fmt::format(
                R"(mutation {{ removeSitePolicy(input: {{id: "{}"}}) {{ id }} }})", kPolicyA))),
            "");
  EXPECT_FALSE(root_->policyHandler->Get(kPolicyA)->SiteConnection.has_value());
  EXPECT_EQ(ErrorOf(Run(fmt::format(R"(mutation {{ removePolicy(input: {{id: "{}"}}) {{ id }} }})",
                                    kPolicyA))),
            "");
  EXPECT_FALSE(root_->policyHandler->Get(kPolicyA));
  // One event for each of the three successful mutations: applied, taken off the site, and
  // removed.
  EXPECT_EQ(Events().size(), 3u);
}

TEST_F(MutationTest, DeviceConnectionsAddedRemovedAndSet) {
  PutDevice(kDevA, true);
  PutDevice(kDevB, true);
  PutDevice(kDevC, true);
  // kDevB is connected already and is named again in the mutation below, which covers the
  // duplicate.
  PutPolicy(kPolicyA, {kDevA, kDevB});
  PutPolicy(kPolicyB, {});
  Json out = Run(fmt::format(
      R"(mutation {{ addDevicePolicyConnection(input: {{id: "{}", deviceIds: ["{}", "{}"]}}) {{ policyConnections {{ device {{ id }} policy {{ id }} status }} }} }})",
      kPolicyA, kDevB, kDevC));
  ASSERT_EQ(ErrorOf(out), "");
  const auto& list = out["data"]["addDevicePolicyConnection"]["policyConnections"];
  // The answer lists the connections of the whole policy, not just the new ones: kDevA, kDevB and
  // kDevC. kDevB keeps its single entry.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2]["device"]["id"], kDevC);
  EXPECT_EQ(list[2]["status"], "Pending");
  // The audit follows the request and not the change: kDevB gets an event although it was
  // connected before. The policy name stays empty in both.
  EXPECT_EQ(Events(),
            (V{fmt::format("device-policy-connection-added user-1 d={} p={}/", kDevB, kPolicyA),
               fmt::format("device-policy-connection-added user-1 d={} p={}/", kDevC, kPolicyA)}));

  EXPECT_EQ(
      ErrorOf(Run(fmt::format(
          R"(mutation {{ removeDevicePolicyConnection(input: {{id: "{}", deviceIds: ["{}"]}}) {{ empty }} }})",
          kPolicyA, kDevA))),
      "");
  EXPECT_EQ(Connected(kPolicyA), (V{kDevB, kDevC}));

  // Bad input to setDevicePolicyConnections, one fault per case. Note that an empty restrict list
  // is an error, while leaving out both restrict and filter selects the whole site, as the call
  // after the loop shows.
  struct Case {
    std::string input, error;
  } cases[] = {
      {fmt::format(
           R"(deviceSelection: {{restrict: ["{}"]}}, removePolicyIds: ["x"], addPolicyIds: [])",
           kDevA),
       "one or more removed policy IDs are not valid UUIDs"},
      {fmt::format(
           R"(deviceSelection: {{restrict: ["{}"]}}, removePolicyIds: [], addPolicyIds: ["x"])",
           kDevA),
       "one or more added policy IDs are not valid UUIDs"},
      {R"(deviceSelection: {restrict: []}, removePolicyIds: [], addPolicyIds: [])",
       "restrict list empty, missing device IDs"},
      {fmt::format(
           R"(deviceSelection: {{restrict: ["{}"], filter: {{}}}}, removePolicyIds: [], addPolicyIds: [])",
           kDevA),
       "you cannot combine restrict and filter"},
      {fmt::format(
           R"(deviceSelection: {{restrict: ["{}"]}}, removePolicyIds: [], addPolicyIds: [])",
           Long(4097)),
       "one or more device IDs exceed input length"},
      {R"(deviceSelection: {restrict: ["a,b"]}, removePolicyIds: [], addPolicyIds: [])",
       "the serial number 'a,b' is invalid"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(
        ErrorOf(Run(fmt::format(
            "mutation {{ setDevicePolicyConnections(input: {{{}}}) {{ empty }} }}", c.input))),
        c.error)
        << c.input;
  // Neither restrict nor filter: every site device.
  EXPECT_EQ(
      ErrorOf(Run(fmt::format(
          R"(mutation {{ setDevicePolicyConnections(input: {{deviceSelection: {{}}, removePolicyIds: ["{}"], addPolicyIds: ["{}"]}}) {{ empty }} }})",
          kPolicyA, kPolicyB))),
      "");
  // One call does both halves: policy A loses its two remaining devices and policy B gains all
  // three site devices.
  EXPECT_TRUE(Connected(kPolicyA).empty());
  EXPECT_EQ(Connected(kPolicyB).size(), 3u);
  EXPECT_EQ(Events().size(), 3u);  // the set records none
}

// The catalogue has no model for a hardware ID while the cloud is unreachable: the connection
// still answers with its device.
TEST_F(MutationTest, AddDevicePolicyConnectionWithoutTheDevicesModel) {
  // PutDevice has no parameter for the hardware ID, so the stored record is read back, extended
  // and stored again in full.
  auto withHardware = [&](const std::string& id) {
    PutDevice(id, true);
    types::Device d;
    ASSERT_TRUE(store_->MustBegin(false).TryGet(id, &d));
    d.HardwareID = types::HardwareID("7A3");
    PutRecord(d);
  };
  withHardware(kDevA);
  withHardware(kDevB);
  PutPolicy(kPolicyA, {});
  const auto add = [&](const std::string& device) {
    return Run(fmt::format(
        R"(mutation {{ addDevicePolicyConnection(input: {{id: "{}", deviceIds: ["{}"]}}) {{ policyConnections {{ status device {{ id }} }} }} }})",
        kPolicyA, device));
  };
  Json out = add(kDevA);
  ASSERT_EQ(ErrorOf(out), "");
  const auto& first = out["data"]["addDevicePolicyConnection"]["policyConnections"];
  // The connection is made and answered although no model with this hardware ID is stored.
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["device"]["id"], kDevA);
  EXPECT_EQ(first[0]["status"], "Pending");
  EXPECT_EQ(Connected(kPolicyA), (V{kDevA}));

  // Once the catalogue knows the model, the answer is the same.
  types::DeviceModel model;
  // Has to equal the devices' hardware ID, otherwise the second call would repeat the first
  // situation instead of covering a known model.
  model.HardwareID = types::HardwareID("7A3");
  model.Firmware = types::DeviceModelFirmware{};
  PutRecord(model);
  out = add(kDevB);
  ASSERT_EQ(ErrorOf(out), "");
  const auto& both = out["data"]["addDevicePolicyConnection"]["policyConnections"];
  // kDevA is listed from the first call, so adding kDevB gives two entries.
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0]["device"]["id"], kDevA);
  EXPECT_EQ(both[1]["device"]["id"], kDevB);
  EXPECT_EQ(Connected(kPolicyA), (V{kDevA, kDevB}));
}

TEST_F(MutationTest, CancelFirmwareDeploymentsNeedsTheRecommendedPolicy) {
  PutDevice(kDevA, true);
  const std::string q = fmt::format(
      R"(mutation {{ cancelFirmwareDeployments(input: {{selection: {{restrict: ["{}"]}}}}) {{ empty }} }})",
      kDevA);
  // The device exists, so the lack of a recommended policy is what stops the mutation, and it does
  // so before any event is stored.
  EXPECT_EQ(ErrorOf(Run(q)), "no QIVR Recommended policy defined");
  EXPECT_TRUE(Events().empty());
  // The last argument gives the policy the recommended firmware setting, which is how the mutation
  // finds it; the name "P1" plays no part.
  PutPolicy(kPolicyA, {kDevA}, std::nullopt, true);
  EXPECT_EQ(ErrorOf(Run(q)), "");
  auto p = root_->policyHandler->Get(kPolicyA);
  // Canceling changes the status of the connection and leaves the connection itself in place.
  EXPECT_EQ(p->DeviceConnections->front().Status, types::PolicyStatus::kCanceled);
  EXPECT_EQ(Events(), V{fmt::format("firmware-deployments-canceled user-1 d={}", kDevA)});
}

TEST_F(MutationTest, AddDevicesToSiteV2StoresOneTaskGroup) {
  // The order of the checks shows in the combinations: a user name without a password is reported
  // even when the device ID is "bad". An empty restrict list passes the selection check and fails
  // later, because it yields no tasks to store.
  struct Case {
    std::string input, error;
  } cases[] = {
      {fmt::format(R"(selection: {{restrict: ["{}"]}}, username: "root")", kDevA),
       "at least one of username together with password OR factoryDefaultPassword need to be "
       "specified"},
      {R"(selection: {restrict: ["bad"]}, username: "root")",
       "at least one of username together with password OR factoryDefaultPassword need to be "
       "specified"},
      {fmt::format(R"(selection: {{restrict: ["{}"]}}, factoryDefaultPassword: "f")", Long(4097)),
       "non valid device IDs to add to site"},
      {R"(selection: {}, factoryDefaultPassword: "f")", "no device ids or filter supplied"},
      {R"(selection: {restrict: []}, factoryDefaultPassword: "f")",
       "failed to create at least one local tasks"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ErrorOf(Run(fmt::format(
                  "mutation {{ addDevicesToSiteV2(input: {{{}}}) {{ groupId }} }}", c.input))),
              c.error)
        << c.input;
  // None of the refused inputs may leave a task behind, nor an event.
  EXPECT_EQ(TaskCount(), 0);
  EXPECT_TRUE(Events().empty());

  // Has to exist before Run, as it can only catch what is logged during its lifetime.
  testing_support::LogCapture log;
  Json out = Run(
      fmt::format(
          R"(mutation {{ addDevicesToSiteV2(input: {{selection: {{restrict: ["{}", "{}", "{}"]}}, username: "root", password: "p"}}) {{ groupId }} }})",
          kDevA, kDevB, kDevC),
      "");
  ASSERT_EQ(ErrorOf(out), "");
  EXPECT_TRUE(log.Contains(logger::LogLevel::kWarn, "getUserIDFromContext: no user id in context"));
  const std::string group = out["data"]["addDevicesToSiteV2"]["groupId"];
  // The length of a UUID in text form; the next line parses it to look up the group.
  EXPECT_EQ(group.size(), 36u);
  auto summary = m_->tasks->GetGroupSummary(*types::ParseUUID(group));
  ASSERT_TRUE(summary) << summary.error().Message();
  EXPECT_EQ((*summary)->NbrOfTasks, 3);
  // With no user in the context the name is empty, so two spaces stand between the operation and
  // "d=". The mutation still goes through, with one event per device.
  EXPECT_EQ(Events(), (V{fmt::format("devices-added-to-site  d={}", kDevA),
                         fmt::format("devices-added-to-site  d={}", kDevB),
                         fmt::format("devices-added-to-site  d={}", kDevC)}));
}

// Restrict IDs are taken as given: removing an ID that names no device succeeds and the ID goes
// to the audit entry; the inventory gets the IDs unchanged.
TEST_F(MutationTest, RestrictIDsAreUsedAsGiven) {
  PutDevice(kDevA, true);
  Json out = Run(fmt::format(
      R"(mutation {{ removeDevicesFromSite(input: {{selection: {{restrict: ["{}", "accc8e0000a1"]}}}}) {{ empty }} }})",
      kDevA));
  ASSERT_EQ(ErrorOf(out), "");
  EXPECT_FALSE(root_->devicesHandler->GetDevice(kDevA)->PartOfSite());
  EXPECT_EQ(Events(), (V{fmt::format("device-removed-from-site user-1 d={}", kDevA),
                         "device-removed-from-site user-1 d=accc8e0000a1"}));
  // The text has spaces and could not be a serial, yet it reaches the report generator as it is,
  // which the "csv:" answer makes visible.
  out = Run(
      R"(mutation { generateDeviceInventory(input: {selection: {restrict: ["not a serial"]}}) { base64CSV } })");
  ASSERT_EQ(ErrorOf(out), "");
  EXPECT_EQ(out["data"]["generateDeviceInventory"]["base64CSV"], "csv:not a serial");
}

TEST_F(MutationTest, AddDevicesToSiteAddsAtOnce) {
  PutDevice(kDevA, false);
  // kDevB has not been stored yet. The mutation names the first device it cannot add, and no event
  // is recorded.
  EXPECT_EQ(
      ErrorOf(Run(fmt::format(
          R"(mutation {{ addDevicesToSite(input: {{selection: {{restrict: ["{}"]}}}}) {{ empty }} }})",
          kDevB))),
      fmt::format("failed to add devices to site, device {} cannot be added, does not exist",
                  kDevB));
  EXPECT_EQ(Events(), V{});
  PutDevice(kDevB, false);
  // An empty filter, unlike an empty selection, is valid and matches both stored devices.
  EXPECT_EQ(
      ErrorOf(Run(R"(mutation { addDevicesToSite(input: {selection: {filter: {}}}) { empty } })")),
      "");
  EXPECT_TRUE(root_->devicesHandler->GetDevice(kDevA)->PartOfSite());
  EXPECT_TRUE(root_->devicesHandler->GetDevice(kDevB)->PartOfSite());
  auto events = Events();
  // The order in which a filter yields devices is not what this test checks, so the events are
  // compared sorted.
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (V{fmt::format("devices-added-to-site user-1 d={}", kDevA),
                       fmt::format("devices-added-to-site user-1 d={}", kDevB)}));
}

TEST_F(MutationTest, DiscoverAndAddDevicesChecksEveryEntryFirst) {
  // Builds one entry of listOfDevices. `extra` is pasted in right after the password, so it has to
  // begin with a comma, as in ", httpPort: 0".
  auto entry = [](std::string serial, std::string ip, std::string extra = "") {
    return fmt::format(R"({{serialNumber: "{}", ip: "{}", username: "u", password: "p"{}}})",
                       serial, ip, extra);
  };
  // The values sit just outside their ranges: octet 256, port 0 and port 65536. In the fifth case
  // a valid entry comes before a bad one, and the whole request must still be refused.
  struct Case {
    std::vector<std::string> entries;
    std::string error;
  } cases[] = {
      {{entry("accc8e0000a1", "10.0.0.1")}, "the serial number 'accc8e0000a1' is invalid"},
      {{entry(kDevA, "10.0.0.256")}, "the IP number '10.0.0.256' is invalid"},
      {{entry(kDevA, "10.0.0.1", ", httpPort: 0")}, "the HTTP port number '0' is invalid"},
      {{entry(kDevA, "10.0.0.1", ", httpsPort: 65536")},
       "the HTTPS port number '65536' is invalid"},
      {{entry(kDevA, "10.0.0.1", ", httpPort: 65535"), entry("BAD", "10.0.0.2")},
       "the serial number 'BAD' is invalid"},
      {{}, "failed to create at least one local tasks"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(
        ErrorOf(Run(fmt::format(
            "mutation {{ discoverAndAddDevices(input: {{listOfDevices: [{}]}}) {{ groupId }} }}",
            fmt::join(c.entries, ", ")))),
        c.error);
  // Zero here proves that the entries are checked before the first task is stored; otherwise the
  // good entry of the fifth case would have left one.
  EXPECT_EQ(TaskCount(), 0);
  // The accepted side of the limits: the highest port, 65535, and an IPv6 address.
  Json out = Run(fmt::format(
      "mutation {{ discoverAndAddDevices(input: {{listOfDevices: [{}, {}]}}) {{ groupId }} }}",
      entry(kDevA, "10.0.0.1", ", httpPort: 65535"), entry(kDevB, "fe80::1")));
  ASSERT_EQ(ErrorOf(out), "");
  EXPECT_EQ(TaskCount(), 2);
  EXPECT_EQ(Events(), (V{fmt::format("devices-discovered-and-added user-1 d={}", kDevA),
                         fmt::format("devices-discovered-and-added user-1 d={}", kDevB)}));
}

// The whole road: the mutation stores the group, the add-device dispatcher runs it against a
// simulated device, and the device joins the site.
TEST_F(MutationTest, AddDevicesToSiteV2RunByTheDispatcher) {
  // The simulator's serial and root password match the device record and the mutation's
  // credentials, so the add can succeed for this device. kDevB is set up to fail, which covers
  // both outcomes in one group.
  auto sim = simdevice::SimDevice::Start({.serial = kDevA, .root_password = "pass"});
  ASSERT_TRUE(sim);
  PutDevice(kDevA, false, (*sim)->URL());
  PutDevice(kDevB, false);
  // Carries the ID and the network status alone. It replaces the reachable status that PutDevice
  // has just stored.
  types::Device offline;
  offline.DeviceID = kDevB;
  offline.NetworkStatus = types::NetworkStatus::kDisconnected;
  PutRecord(offline);
  Json out = Run(fmt::format(
      R"(mutation {{ addDevicesToSiteV2(input: {{selection: {{restrict: ["{}", "{}"]}}, username: "root", password: "pass"}}) {{ groupId }} }})",
      kDevA, kDevB));
  ASSERT_EQ(ErrorOf(out), "");
  const auto group =
      *types::ParseUUID(out["data"]["addDevicesToSiteV2"]["groupId"].get<std::string>());

  using P = types::AddDeviceV2TaskPayload;
  // Counts calls to the pause callback. It is atomic because the dispatcher may call it from a
  // thread other than the test's.
  std::atomic<int> polls{0};
  {
    // The last argument decides whether the loop goes on after a pause. `polls++ < 1` is true for
    // the first call (0) and false for the second (1), so the dispatcher ends by itself. The short
    // timeout, two attempts and 10 ms pause keep a failing login from slowing the test.
    engine::Dispatch<P> d(
        std::make_shared<adddevicetositev2::Worker>(
            root_->devicesHandler,
            adddevicetositev2::RootPasswordSettings{.timeout = 2s, .attempts = 2, .pause = 10ms}),
        std::make_shared<sql::DispatchTaskService<P>>(db_), 100, 10s, 5,
        [&](std::stop_token, std::chrono::nanoseconds) { return polls++ < 1; });
    d.Start();
  }  // the pause ends the loop after its rounds; the destructor waits for that
  // The dispatcher has been destroyed by now, so its work is done and these reads do not race with
  // it.
  auto a = root_->devicesHandler->GetDevice(kDevA);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->PartOfSite());
  // The credentials from the mutation were stored with the device when it joined.
  EXPECT_EQ(a->Username.value_or(""), "root");
  EXPECT_FALSE(root_->devicesHandler->GetDevice(kDevB)->PartOfSite());
  auto summary = m_->tasks->GetGroupSummary(group);
  ASSERT_TRUE(summary);
  EXPECT_EQ((*summary)->NbrOfTasks, 2);
  std::map<types::TaskStatus, V> byStatus;
  // A status without targets has no entry here; looking it up below then gives an empty list and a
  // failed comparison, not a crash.
  for (const auto& s : (*summary)->GroupStatuses) byStatus[s->Status] = s->TargetIDs;
  EXPECT_EQ(byStatus[types::TaskStatus::kDone], V{kDevA});
  EXPECT_EQ(byStatus[types::TaskStatus::kFailed], V{kDevB});
}

TEST_F(MutationTest, DeviceMutationInputLimits) {
  // The table holds whole mutations because their inputs differ too much for one template. kDevA
  // is stored before the loop and kDevC is not, so kDevC gives the "not found" cases. Note that
  // the wording differs: setDevicePassword names the device, updateDevice does not.
  struct Case {
    std::string mutation, error;
  } cases[] = {
      {fmt::format(R"(refreshDevices(input: {{deviceIds: ["{}"]}}) {{ empty }})", Long(4097)),
       "non valid refresh device IDs"},
      {fmt::format(R"(addDevicesPassword(input: {{name: "{}", password: "p"}}) {{ empty }})",
                   Long(4097)),
       "non valid device password input"},
      {R"(addDevicesPassword(input: {name: "", password: "p"}) { empty })",
       "invalid credentials, username or password is nil"},
      {fmt::format(
           R"(setDevicePassword(input: {{id: "{}", name: "n", password: "{}"}}) {{ changed }})",
           kDevA, Long(4097)),
       "non set device password inputs"},
      {fmt::format(
           R"(setDevicePassword(input: {{id: "{}", name: "n", password: "p"}}) {{ changed }})",
           kDevC),
       fmt::format("device {} not found", kDevC)},
      {fmt::format(R"(setDeviceRootPassword(input: {{id: "{}", password: "{}"}}) {{ empty }})",
                   kDevA, Long(4097)),
       "non valid device root password input"},
      {fmt::format(R"(setDeviceRootPassword(input: {{id: "{}", password: ""}}) {{ empty }})",
                   kDevA),
       "invalid credentials, username or password is nil"},
      {fmt::format(R"(setDeviceRootPasswordOnAll(input: {{password: "{}"}}) {{ empty }})",
                   Long(4097)),
       "non valid root password for all devices"},
      {fmt::format(R"(updateDevice(input: {{id: "{}", comment: "{}"}}) {{ id }})", kDevA,
                   Long(4097)),
       "non valid device update input"},
      {fmt::format(
           R"(updateDevice(input: {{id: "{}"}}) {{ ... on TarnDevice {{ policyConnections {{ policy {{ deviceConnections {{ status }} }} }} }} }})",
           kDevA),
       "device connections in query"},
      {fmt::format(R"(updateDevice(input: {{id: "{}", name: "x"}}) {{ id }})", kDevC),
       "device not found"},
      {fmt::format(R"(restartDevice(input: {{id: "{}"}}) {{ empty }})", Long(4097)),
       "non valid ID for restart device"},
      {fmt::format(
           R"(removeDevicesFromSite(input: {{selection: {{restrict: ["{}"]}}}}) {{ empty }})",
           Long(4097)),
       "non valid remove device IDs"},
      {R"(removeDevicesFromSite(input: {selection: {}}) { empty })",
       "no device ids or filter supplied"},
  };
  PutDevice(kDevA, true);
  for (const auto& c : cases)
    EXPECT_EQ(ErrorOf(Run("mutation { " + c.mutation + " }")), c.error) << c.mutation;
  EXPECT_TRUE(Events().empty());
}

TEST_F(MutationTest, SetDeviceRootPasswordReportsTheDevicesRefusal) {
  auto sim = simdevice::SimDevice::Start({.serial = kDevA, .root_password = "pass"});
  ASSERT_TRUE(sim);
  PutDevice(kDevA, true, (*sim)->URL());
  // The system holds no credentials the device accepts: it refuses the change.
  Json out = Run(fmt::format(
      R"(mutation {{ setDeviceRootPassword(input: {{id: "{}", password: "new"}}) {{ empty }} }})",
      kDevA));
  // The text depends on the exchange with the device, so the test asks just that there is an
  // error.
  EXPECT_NE(ErrorOf(out), "");
  EXPECT_TRUE(Events().empty());
}

TEST_F(MutationTest, UpdateDeviceAndRemoveFromSite) {
  PutDevice(kDevA, true);
  PutDevice(kDevB, true);
  PutPolicy(kPolicyA, {kDevA});
  Json out = Run(fmt::format(
      R"(mutation {{ updateDevice(input: {{id: "{}", name: "door"}}) {{ id moniker ... on TarnDevice {{ policyConnections {{ policy {{ id }} }} }} }} }})",
      kDevA));
  ASSERT_EQ(ErrorOf(out), "");
  // The name given in the input comes back as the device's moniker.
  EXPECT_EQ(out["data"]["updateDevice"]["moniker"], "door");
  EXPECT_EQ(out["data"]["updateDevice"]["policyConnections"][0]["policy"]["id"], kPolicyA);
  // The search for "door" depends on the update above having been stored. It must match kDevA
  // alone, which is why kDevB is expected to stay on the site.
  out = Run(
      R"(mutation { removeDevicesFromSite(input: {selection: {filter: {freeTextSearch: "door"}}}) { empty } })");
  ASSERT_EQ(ErrorOf(out), "");
  EXPECT_FALSE(root_->devicesHandler->GetDevice(kDevA)->PartOfSite());
  EXPECT_TRUE(root_->devicesHandler->GetDevice(kDevB)->PartOfSite());
  EXPECT_EQ(Events(), (V{fmt::format("device-updated user-1 d={}", kDevA),
                         fmt::format("device-removed-from-site user-1 d={}", kDevA)}));
}

TEST_F(MutationTest, UpdateSiteV2Kinds) {
  const std::string select =
      "{ site { name maxParallelFirmwareDeployments kvxCompat } error { kind } }";
  // Expects payload errors, not plain ones. The first case breaks two rules at once and reports
  // the length, so that check comes before the one for deployments. The values 0, 101 and -1 lie
  // outside the range 1 to 100. blockDeviceWebInterface is refused even when it is false.
  struct Case {
    std::string input, kind;
  } cases[] = {
      {fmt::format(R"(name: "{}", maxParallelFirmwareDeployments: 0)", Long(4097)),
       "EXCEED_MAX_INPUT_LENGTH"},
      {fmt::format(R"(comment: "{}")", Long(4097)), "EXCEED_MAX_INPUT_LENGTH"},
      {"blockDeviceWebInterface: false", "BLOCK_DEVICE_WEB_INTERFACE_NOT_SUPPORTED"},
      {"maxParallelFirmwareDeployments: 0", "EXCEED_MAX_PARALLEL_FW_DEPLOY"},
      {"maxParallelFirmwareDeployments: 101", "EXCEED_MAX_PARALLEL_FW_DEPLOY"},
      {"maxParallelFirmwareDeployments: -1", "EXCEED_MAX_PARALLEL_FW_DEPLOY"},
      {"kvxCompat: true", "KVX_INCOMPATIBLE_POLICIES"},
  };
  // The stored root password is what makes compatibility mode impossible, giving the last case its
  // error.
  PutPolicy(kPolicyA, {}, "secret");
  for (const auto& c : cases) {
    Json out = Run(fmt::format("mutation {{ updateSiteV2(input: {{{}}}) {} }}", c.input, select));
    EXPECT_EQ(ErrorOf(out), "") << c.input;
    EXPECT_EQ(out["data"]["updateSiteV2"]["error"]["kind"], c.kind) << c.input;
    EXPECT_TRUE(out["data"]["updateSiteV2"]["site"].is_null());
  }
  EXPECT_EQ(Events().size(), std::size(cases));  // payload errors are answers
  // Neither a long name nor the mode was written by the refused calls.
  EXPECT_EQ(root_->getSite().Name, "site");
  EXPECT_FALSE(root_->getSite().KvxCompat.value_or(false));

  // The accepted limits: a 4096-byte name and 100 deployments. The field here is
  // blockDeviceInterface, not the blockDeviceWebInterface that was refused above.
  Json out = Run(
      fmt::format("mutation {{ updateSiteV2(input: {{name: \"{}\", maxParallelFirmwareDeployments: "
                  "100, kvxCompat: false, blockDeviceInterface: true}}) {} }}",
                  Long(4096), select));
  ASSERT_EQ(ErrorOf(out), "");
  EXPECT_TRUE(out["data"]["updateSiteV2"]["error"].is_null());
  EXPECT_EQ(out["data"]["updateSiteV2"]["site"]["maxParallelFirmwareDeployments"], 100);
  EXPECT_EQ(root_->getSite().Name, Long(4096));
  // The older updateSite has no error in its payload, so the range error becomes one general
  // message. The lower limit, 1, is accepted right after.
  EXPECT_EQ(
      ErrorOf(Run("mutation { updateSite(input: {maxParallelFirmwareDeployments: 0}) { name } }")),
      "unable to update site");
  out =
      Run("mutation { updateSite(input: {maxParallelFirmwareDeployments: 1}) { "
          "maxParallelFirmwareDeployments } }");
  EXPECT_EQ(out["data"]["updateSite"]["maxParallelFirmwareDeployments"], 1);
}

TEST_F(MutationTest, SiteSettingsAndRanges) {
  EXPECT_EQ(
      ErrorOf(Run(fmt::format(
          R"(mutation {{ setSiteProxy(input: {{proxyUrl: "{}"}}) {{ empty }} }})", Long(4097)))),
      "non valid site proxy input");
  // Leaving out the URL is valid and reaches the callback as an empty optional, which records
  // "NOT_SET".
  EXPECT_EQ(ErrorOf(Run("mutation { setSiteProxy(input: {}) { empty } }")), "");
  EXPECT_EQ(proxy_, "NOT_SET");
  EXPECT_EQ(ErrorOf(Run(R"(mutation { addIpRange(input: {name: "n", ipRanges: []}) { id } })")),
            "the IPs list can not be empty");
  EXPECT_EQ(ErrorOf(Run(R"(mutation { scanIpRanges(input: {ipRanges: []}) { empty } })")),
            "the IPs list can not be empty");
  Json out = Run(
      R"(mutation { addIpRange(input: {name: "lab", ipRanges: ["10.0.0.0/30"]}) { id name ipCount } })");
  ASSERT_EQ(ErrorOf(out), "");
  EXPECT_EQ(out["data"]["addIpRange"]["name"], "lab");
  // The ID is generated when the range is added, so it has to be taken from the answer for the
  // delete below.
  const std::string id = out["data"]["addIpRange"]["id"];

  // An unknown ID is reported and not audited; a known one is removed.
  EXPECT_EQ(ErrorOf(Run(R"(mutation { deleteIpRange(input: {id: "nope"}) { empty } })")),
            "ip range \"nope\" not found");
  out = Run(fmt::format(R"(mutation {{ deleteIpRange(input: {{id: "{}"}}) {{ empty }} }})", id));
  // `empty` is a mere placeholder for mutations without a result; false is its value on success.
  EXPECT_EQ(out["data"]["deleteIpRange"]["empty"], false);
  EXPECT_TRUE(root_->getSite().IPRanges.value_or(std::vector<types::IPRanges>{}).empty());

  EXPECT_EQ(ErrorOf(Run("mutation { setBasicAuthAllowed(input: {allowed: true}) { empty } }")), "");
  EXPECT_TRUE(root_->getSite().AllowBasicAuth.value_or(false));
  EXPECT_EQ(ErrorOf(Run("mutation { connectToCloud { empty } }")), "");
  EXPECT_TRUE(root_->getSite().Connected.value_or(false));
  EXPECT_EQ(ErrorOf(Run("mutation { resetDiduZazidozode { empty } }")), "resetSC already exists");
  // Five events for five successes. The oversized proxy URL, the two empty lists, the unknown
  // range and the failed reset have left no trace.
  EXPECT_EQ(Events(),
            (V{"site-proxy-set user-1", "ip-range-added user-1", "ip-range-deleted user-1",
               "basic-auth-allowed-set user-1", "connected-to-cloud user-1"}));
}

// The engine takes the check request; the events pair every policy with every device,
// policies outermost, and the refused operations record nothing.
TEST_F(MutationTest, ExecutePoliciesAndEntriesWithoutEvents) {
  // The policy handler has to run while the requests are made, and is stopped again before the
  // events are compared. No policy or device is stored here, so the events come from the IDs in
  // the request.
  root_->policyHandler->Start();
  Json out = Run(fmt::format(
      R"(mutation {{ executePolicies(input: {{policyIds: ["{}", "{}"], deviceIds: ["{}", "{}", "{}"]}}) {{ empty }} }})",
      kPolicyA, kPolicyB, kDevA, kDevB, kDevC));
  EXPECT_EQ(ErrorOf(out), "");
  // With no devices there are no pairs, so this call succeeds without adding an event.
  EXPECT_EQ(
      ErrorOf(Run(fmt::format(
          R"(mutation {{ executePolicies(input: {{policyIds: ["{}"], deviceIds: []}}) {{ empty }} }})",
          kPolicyA))),
      "");
  root_->policyHandler->Stop();
  // Two policies times three devices gives six lines: policy A with the three devices, then policy
  // B with the same three.
  V want;
  for (const auto* p : {kPolicyA, kPolicyB})
    for (const auto* d : {kDevA, kDevB, kDevC})
      want.push_back(fmt::format("policy-executed user-1 d={} p={}/", d, p));
  EXPECT_EQ(Events(), want);

  EXPECT_EQ(
      ErrorOf(Run(
          R"(mutation { addExistingDeviceUserToBeMaintainedByTheSystem(input: {username: "op", password: ""}) { empty } })")),
      "password empty");
  EXPECT_EQ(
      ErrorOf(Run(
          R"(mutation { addExistingDeviceUserToBeMaintainedByTheSystem(input: {username: "op", password: "pw"}) { empty } })")),
      "");
  EXPECT_EQ(accounts_, V{"op"});
  EXPECT_EQ(
      ErrorOf(Run(
          R"(mutation { leaseDeviceAccess(input: {pluginId: "p", deviceId: "d", userAccessRights: VIEWER, ptzAccess: false}) { username } })")),
      "Forbidden");
  // Still six: the accepted account is not audited either, just like the two refused calls.
  EXPECT_EQ(Events().size(), want.size());
}

// Losing the audit trail is logged; the user's operation stands.
TEST_F(MutationTest, AFailedEventStoreNeverFailsTheMutation) {
  {
    // In a block of its own, so the transaction has ended before the mutation needs the database.
    auto tx = db_->MustBegin(true);
    ASSERT_TRUE(tx.Exec("DROP TABLE user_events"));
    ASSERT_TRUE(tx.Commit());
  }
  testing_support::LogCapture log;
  Json out = Run(
      R"(mutation { createPolicyV2(input: {name: "kept", settings: {}}) { policy { name } } })");
  EXPECT_EQ(ErrorOf(out), "");
  EXPECT_EQ(out["data"]["createPolicyV2"]["policy"]["name"], "kept");
  EXPECT_EQ(Policies().size(), 1u);
  EXPECT_TRUE(log.Contains(logger::LogLevel::kWarn, "Failed to register user events"));
}

TEST_F(MutationTest, RemoteAccessAndReports) {
  // Called without a key, the mutation hands out the site's public key to be registered elsewhere.
  // The second step passes that key back, and only then is remote access enabled.
  Json out = Run("mutation { enableSiteRemoteAccess(input: {}) { publicKey } }");
  EXPECT_EQ(out["data"]["enableSiteRemoteAccess"]["publicKey"], "key-1");
  EXPECT_EQ(
      ErrorOf(Run(
          R"(mutation { enableSiteRemoteAccess(input: {registeredPublicKey: "OTHER"}) { publicKey } })")),
      "public key does not match");
  out = Run(
      R"(mutation { enableSiteRemoteAccess(input: {registeredPublicKey: "key-1"}) { publicKey } })");
  // The key is null once the registered key has been accepted, since there is nothing left to
  // register.
  EXPECT_TRUE(out["data"]["enableSiteRemoteAccess"]["publicKey"].is_null());
  EXPECT_EQ(siteRemote_->Status(), types::RemoteAccessStatus::kEnabledOffline);
  EXPECT_EQ(ErrorOf(Run("mutation { disableSiteRemoteAccess { empty } }")), "");
  EXPECT_EQ(siteRemote_->Status(), types::RemoteAccessStatus::kDisabled);
  // The client runs again after a refused key as after an accepted one.
  EXPECT_EQ(siteRemote_->Calls(),
            (V{"stop", "enable OTHER", "start", "stop", "enable key-1", "start", "disable"}));

  PutDevice(kDevA, true);
  // An unknown serial is refused before the fake is reached; `installs` below holds a single line,
  // the one for kDevA.
  EXPECT_EQ(
      ErrorOf(Run(fmt::format(
          R"(mutation {{ enableDeviceRemoteAccess(input: {{deviceSerial: "{}", deviceID: "r", accessPermissions: [VIDEO]}}) {{ empty }} }})",
          kDevB))),
      fmt::format("device serial {} not found", kDevB));
  EXPECT_EQ(
      ErrorOf(Run(fmt::format(
          R"(mutation {{ enableDeviceRemoteAccess(input: {{deviceSerial: "{}", deviceID: "r", accessPermissions: [VIDEO]}}) {{ empty }} }})",
          kDevA))),
      "");
  // Shows how the request is translated: the VIDEO permission turns on video and leaves audio off,
  // and auto-update is set although the input does not mention it.
  EXPECT_EQ(remote_->installs, V{fmt::format("{} r video=true audio=false auto=true", kDevA)});
  EXPECT_EQ(
      ErrorOf(Run(fmt::format(
          R"(mutation {{ disableDeviceRemoteAccess(input: {{deviceSerial: "{}"}}) {{ empty }} }})",
          kDevA))),
      "");
  EXPECT_EQ(remote_->calls.back(), std::string("remove ") + kDevA);

  out = Run(R"(mutation { generateSystemReport(input: {text: "help"}) { base64 } })");
  EXPECT_EQ(out["data"]["generateSystemReport"]["base64"], "zip:help");
  // The limit of 5 is handed to the generator, and its error text comes back unchanged.
  EXPECT_EQ(
      ErrorOf(Run(
          R"(mutation { generateSystemReport(input: {text: "t", maxFileSize: 5}) { base64 } })")),
      "encoded file too large: 12 bytes, 5 maximum");
  out = Run(fmt::format(
      R"(mutation {{ generateDeviceInventory(input: {{selection: {{restrict: ["{}"]}}}}) {{ base64CSV }} }})",
      kDevA));
  EXPECT_EQ(out["data"]["generateDeviceInventory"]["base64CSV"], fmt::format("csv:{}", kDevA));
  EXPECT_EQ(
      ErrorOf(Run(fmt::format(
          R"(mutation {{ generateDeviceInventory(input: {{selection: {{restrict: ["{}"]}}}}) {{ base64CSV }} }})",
          Long(4097)))),
      "non valid device inventory IDs");
  // The first two lines belong to the call that fetched the key and the one that confirmed it. The
  // refused key between them has no event, nor do the unknown serial, the oversized report and the
  // overlong ID.
  EXPECT_EQ(Events(), (V{"site-remote-access-enabled user-1", "site-remote-access-enabled user-1",
                         "site-remote-access-disabled user-1",
                         fmt::format("device-remote-access-enabled user-1 d={}", kDevA),
                         fmt::format("device-remote-access-disabled user-1 d={}", kDevA),
                         "system-report-generated user-1", "device-inventory-generated user-1"}));
}

TEST_F(MutationTest, ReProvisioning) {
  Json out = Run("mutation { getSiteCsr(input: {}) { gqlApiPem mqttPem caPem } }");
  ASSERT_EQ(ErrorOf(out), "");
  // The PEM texts come back encoded and not as the plain words the fake returned.
  EXPECT_EQ(out["data"]["getSiteCsr"]["mqttPem"], "bXF0dA==");
  // A plain template with "%s" for the one value that changes; with fmt the many GraphQL braces
  // would have to be doubled.
  const std::string set =
      R"(mutation { setSiteCerts(input: {gqlApiCert: "%s", mqttCert: "m", caCert: "c", orgCaCert: "o"}) { empty } })";
  auto with = [&](const std::string& api) {
    // Works on a copy, so the template can be used for both calls.
    return std::string(set).replace(set.find("%s"), 2, api);
  };
  EXPECT_EQ(ErrorOf(Run(with("bad"))), "validating signed certs failed, certs are not valid, bad");
  // Refused certificates must not lead to a restart, as the site would come back up with nothing
  // changed.
  EXPECT_TRUE(restarts_.empty());
  EXPECT_EQ(ErrorOf(Run(with("good"))), "");
  EXPECT_EQ(reprov_->orgName, "org");
  // One restart, asked for 2 seconds ahead.
  EXPECT_EQ(restarts_, (std::vector<std::chrono::nanoseconds>{2s}));
  EXPECT_TRUE(Events().empty());

  // A null handler means the feature is off. The resolver reads m_ at the time of the call, so
  // this works after registration.
  m_->reProvisionHandler.reset();
  EXPECT_EQ(ErrorOf(Run("mutation { getSiteCsr(input: {}) { caPem } }")),
            "reprovisioning not activated");
}

TEST_F(MutationTest, FirmwareMutations) {
  PutDevice(kDevA, true);
  PutDevice(kDevB, true);
  EXPECT_EQ(
      ErrorOf(Run(fmt::format(
          R"(mutation {{ selectFirmwares(input: {{upgrade: [{{on: ["{}"], set: "11.0"}}]}}) {{ deploymentCount }} }})",
          kDevA))),
      "there is no qivr recommended policy");
  PutPolicy(kPolicyA, {}, std::nullopt, true);
  // Storing the policy is not enough here: the mutation asks the deployer for the recommended
  // policy, so the fake is given a copy.
  deployer_->recommended = root_->policyHandler->Get(kPolicyA);
  EXPECT_EQ(
      ErrorOf(Run(fmt::format(
          R"(mutation {{ selectFirmwares(input: {{upgrade: [{{on: ["{}"], set: "{}"}}]}}) {{ deploymentCount }} }})",
          kDevA, Long(4097)))),
      "invalid selected firmware");
  EXPECT_EQ(
      ErrorOf(Run(
          R"(mutation { selectFirmwares(input: {upgrade: [{on: ["ACCC8E00FFFF"], set: "11.0"}]}) { deploymentCount } })")),
      "error with setting selected firmware: device not found");

  // The second entry's rule is refused: the first stays, with its events.
  Json out = Run(fmt::format(
      R"(mutation {{ setFirmwarePolicy(input: {{policies: [{{rule: "YUX_WEEKLY", deviceSelection: {{restrict: ["{}", "{}"]}}}}, {{rule: "NOPE", deviceSelection: {{}}}}]}}) {{ empty }} }})",
      kDevA, kDevB));
  EXPECT_EQ(ErrorOf(out), "unsupported Rule");
  // One call for the first entry with both devices. The entry with "NOPE" never reached the
  // deployer.
  EXPECT_EQ(deployer_->calls, V{fmt::format("rule YUX_WEEKLY {},{}", kDevA, kDevB)});
  EXPECT_EQ(ErrorOf(Run(
                "mutation { setAutomatedFirmwareUpgrades(input: {automated: false}) { empty } }")),
            "");
  // The rule event is stored once per device, while the automation event stands alone and reports
  // `automated: false` as MANUAL.
  EXPECT_EQ(Events(), (V{fmt::format("firmware-policy-set user-1 d={} rule=YUX_WEEKLY", kDevA),
                         fmt::format("firmware-policy-set user-1 d={} rule=YUX_WEEKLY", kDevB),
                         "automated-firmware-upgrades-set user-1 auto=MANUAL"}));
}

TEST_F(MutationTest, ApplicationMutations) {
  PutDevice(kDevA, true);
  PutDevice(kDevB, true);
  // Taken from the class and not written out, so the test follows if the ID changes.
  const auto own = MutationRoot::kOwnApplicationID;
  EXPECT_EQ(
      ErrorOf(Run(fmt::format(
          R"(mutation {{ installApplication(input: {{selection: {{}}, appId: {}}}) {{ startedDeploymentsCount }} }})",
          own))),
      "cannot install the site controller itself as an application");
  EXPECT_EQ(
      ErrorOf(Run(
          R"(mutation { installApplication(input: {selection: {restrict: []}, appId: 7}) { startedDeploymentsCount } })")),
      "error in deviceSelection: restrict list empty, missing device IDs");
  // Neither the controller's own application nor an empty restrict list may reach the deployer.
  EXPECT_TRUE(deployer_->calls.empty());
  Json out = Run(fmt::format(
      R"(mutation {{ installApplication(input: {{selection: {{restrict: ["{}"]}}, appId: 7}}) {{ startedDeploymentsCount errors {{ deviceId }} }} }})",
      kDevA));
  EXPECT_EQ(out["data"]["installApplication"]["startedDeploymentsCount"], 1);

  // The controller's own application is an error entry, never handed to the deployer.
  out = Run(fmt::format(
      R"(mutation {{ removeApplication(input: {{removeApps: [{{deviceIds: ["{}"], appId: {}}}, {{deviceIds: ["{}", "{}"], appId: 7}}]}}) {{ removedAppsCount errors {{ deviceId appId }} }} }})",
      kDevA, own, kDevB, kDevC));
  ASSERT_EQ(ErrorOf(out), "");
  // Three removals are asked for and one counts: kDevB succeeds, kDevC is refused by the fake, and
  // kDevA is stopped earlier because it names the controller's own application.
  EXPECT_EQ(out["data"]["removeApplication"]["removedAppsCount"], 1);
  EXPECT_EQ(out["data"]["removeApplication"]["errors"],
            Json::parse(fmt::format(
                R"([{{"deviceId": "{}", "appId": {}}}, {{"deviceId": "{}", "appId": 7}}])", kDevA,
                own, kDevC)));
  EXPECT_EQ(
      ErrorOf(Run(R"(mutation { removeApplication(input: {appIds: [7]}) { removedAppsCount } })")),
      "no device selection provided");

  // Without a selection each entry names its devices; the second has none and stops the run.
  deployer_->calls.clear();
  out = Run(fmt::format(
      R"(mutation {{ setApplicationState(input: {{appStates: [{{deviceIds: ["{}"], appId: 7, state: Running}}, {{appId: 8, state: Stopped}}]}}) {{ setAppStateCount }} }})",
      kDevA));
  EXPECT_EQ(ErrorOf(out),
            "deviceIds in an AppState can not be empty when deviceSelection is not provided");
  // The first entry was carried out before the second one was found to have no devices. A failed
  // call can therefore have changed some applications already.
  EXPECT_EQ(deployer_->calls, V{fmt::format("state {} 7 Running", kDevA)});
  EXPECT_EQ(
      ErrorOf(Run(fmt::format(
          R"(mutation {{ setApplicationState(input: {{appStates: [{{appId: {}, state: Running}}]}}) {{ setAppStateCount }} }})",
          own))),
      "you are not allowed to specify the application ID of the SC itself");

  // Cut down to the operation names. The three removals match the three device and application
  // pairs in the request, including the two that failed. The state changes leave no event, even
  // though one was carried out, because that mutation ended in an error.
  V ops;
  for (const auto& e : Events()) ops.push_back(e.substr(0, e.find(' ')));
  EXPECT_EQ(ops, (V{"application-install", "application-removed", "application-removed",
                    "application-removed"}));
}

}  // namespace
}  // namespace devicemanagement
