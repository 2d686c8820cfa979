/*
 * Exercises first provisioning, the HTTPS API in front of it and later re-provisioning against a
 * real SQLite database in a temporary directory, with a simulated cloud signing the certificate
 * requests. The usual path is that the handler makes keys and requests, the cloud signs them, the
 * handler checks and stores the set, and the test reads the result back through separate
 * transactions. A restart is imitated by building another handler over the same database. The API
 * fixture adds a running server on a free loopback port, and its tests depend on how many requests
 * they have already sent, because the server limits both provisioning attempts and wrong codes.
 */
#include "provisioning/provisioning.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "api/server/server.h"
#include "database/sql/bucket.h"
#include "http/message.h"
#include "provisioning/crypto.h"
#include "provisioning/preprovisioning.h"
#include "provisioning/reprovision.h"
#include "provisioning/store.h"
#include "testing/blocked/blocked.h"
#include "testing/certs/certs.h"
#include "testing/eventually/eventually.h"
#include "testing/logcapture/logcapture.h"
#include "testing/loopback/loopback.h"
#include "testing/simcloud/simcloud.h"
#include "testing/tempdir/tempdir.h"
#include "testing/walsync/walsync.h"
#include "types/register.h"
#include "types/site.h"

namespace provisioning {
namespace {

// Gives each test its own directory, database, handler and simulated cloud, so keys, stored sites
// and limits never carry over from one test to another.
class ProvisioningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps the servers that tests start on the loopback address, which is also the address the
    // API fixture puts in its URLs.
    server::SetListenHost("127.0.0.1");
    auto db = sql::DB::Open((dir_.path() / "rivizezozud.sqlite3").string() + "?_journal_mode=WAL");
    ASSERT_TRUE(db) << db.error().Message();
    db_ = *db;
    ASSERT_TRUE(db_->Initialize());
    es_ = std::make_shared<eventsource::Handler>(db_);
    // The entity types are registered before a handler is built or a site is read, since both work
    // through this event source.
    types::RegisterEntityTypes(*es_);
    config_ = config::Handler::New(dir_.str());
    handler_ = MakeHandler();
    auto cloud = simcloud::SimCloud::New("org-1", "Org One");
    ASSERT_TRUE(cloud);
    cloud_.emplace(std::move(*cloud));
  }

  // Builds a new handler over the same database, event source and configuration. Calling it again
  // therefore shows what survives a restart: only what was stored, not what the first handler held
  // in memory.
  std::shared_ptr<Handler> MakeHandler() {
    Handler::Options o;
    o.executable_dir = dir_.str();
    o.data_dir = dir_.str();
    return Handler::New(db_, es_, config_, o);
  }

  // Runs the signing round trip for the current keys and returns a complete set, cloud certificate
  // included. The checks are EXPECT and not ASSERT because gtest's fatal assertions work only in
  // functions that return void.
  SignedCertificates Signed(const std::string& site_id = "site-9") {
    auto csrs = handler_->GetCSRs("org-1", site_id);
    EXPECT_TRUE(csrs);
    // The order is server, MQTT, CA, cloud, as in the table of expected subjects in the first
    // test; a swap here would pair certificates with the wrong keys.
    auto set = cloud_->Sign({(*csrs)[0], (*csrs)[1], (*csrs)[2], (*csrs)[3]});
    EXPECT_TRUE(set) << set.error().Message();
    return {set->org_ca, "Org One", set->site_ca, set->server, set->mqtt, set->cloud};
  }

  // Reads the site in a fresh read transaction, so it sees what was committed. Any failing read,
  // not only a missing site, gives nullopt.
  std::optional<types::Site> StoredSite(const std::string& id) {
    auto tx = es_->MustBegin(false);
    types::Site site;
    if (!tx.Get(id, &site)) return std::nullopt;
    return site;
  }

  // Returns a marker instead of an empty string when there is no value, so a missing track can be
  // told from one stored empty.
  std::string StoredTrack() {
    auto tx = db_->MustBegin(false);
    auto v = tx.GetValue(kKeyTrack);
    return v ? std::string(v->begin(), v->end()) : "<none>";
  }

  testing_support::WALSyncCounter wal_syncs_;  // before the database: it is opened through it
  testing_support::TempDir dir_;
  std::shared_ptr<sql::DB> db_;
  std::shared_ptr<eventsource::Handler> es_;
  std::shared_ptr<config::Handler> config_;
  std::shared_ptr<Handler> handler_;
  std::optional<simcloud::SimCloud> cloud_;
};

// Keys and the pre-provisioning ID must come from the database once they exist: a second handler
// has to report the same values, or certificates signed for the first one's requests would no
// longer pair.
TEST_F(ProvisioningTest, KeysAndPreProvisioningIDAreKeptAndRequestsCarryTheSubjects) {
  auto keys = handler_->ReadPrivateKeysFromDB();
  ASSERT_TRUE(keys) << keys.error().Message();
  std::string id = handler_->PreProvisioningSiteID();
  EXPECT_EQ(id.size(), 36u);
  auto again = MakeHandler();
  EXPECT_EQ(again->PreProvisioningSiteID(), id);
  EXPECT_EQ(again->ReadPrivateKeysFromDB()->ServerKey, keys->ServerKey);
  EXPECT_NE(keys->ServerKey, keys->CloudKey);
  EXPECT_NE(keys->CAKey, keys->MQTTKey);
  // This is the PEM header of a PKCS#1 key. Re-provisioning parses its keys as RSA as well, so
  // another encoding would matter beyond this test.
  EXPECT_NE(keys->ServerKey.find("BEGIN RSA PRIVATE KEY"), std::string::npos);

  auto csrs = handler_->GetCSRs("org-1", "site-9");
  ASSERT_TRUE(csrs);
  // Rows follow the order of the returned requests. The first three carry a role prefix before the
  // site ID, while the cloud request has the bare site ID as common name and is the one with an
  // organizational unit.
  struct Want {
    std::string cn, o, ou;
    const std::string* key;
  } want[] = {{"Quellix SC Server:site-9", "org-1", "", &keys->ServerKey},
              {"Quellix SC MQTT:site-9", "org-1", "", &keys->MQTTKey},
              {"Quellix SC CA:site-9", "org-1", "", &keys->CAKey},
              {"site-9", "org-1", "DiduZazidozode", &keys->CloudKey}};
  for (int i = 0; i < 4; ++i) {
    auto subject = certs::CSRSubject((*csrs)[i]);
    ASSERT_TRUE(subject);
    EXPECT_EQ(subject->common_name, want[i].cn);
    EXPECT_EQ(subject->organization, want[i].o);
    EXPECT_EQ(subject->organizational_unit, want[i].ou);
    // Compares the public key inside the request with the one derived from the private key, which
    // catches requests that have the right subject but were made with another role's key.
    EXPECT_EQ(*certs::PublicKeyPem((*csrs)[i]), *certs::PublicKeyPem(*want[i].key));
  }
}

// Starts from one good set and changes one thing per case, so the expected message shows which
// check stopped it.
TEST_F(ProvisioningTest, CertificateChecks) {
  auto keys = *handler_->ReadPrivateKeysFromDB();
  SignedCertificates good = Signed();
  auto other_ca = *certs::NewCA({"Other", "org-1", "", ""});
  certs::CertSpec spec;
  spec.subject.common_name = "x";
  // Signed by the right organisation CA but for a new key, so the chain verifies and only the
  // comparison with our private key can fail.
  auto foreign =
      *certs::NewLeaf(cloud_->OrgCA(), spec, certs::KeyType::kRSA2048);  // someone else's key
  // The validity starts 48 hours ago and lasts 24, so it ended about a day ago. The certificate is
  // made from our own server request, which leaves the date as the reason to fail.
  certs::CertSpec expired_spec;
  expired_spec.not_before_offset = -std::chrono::hours(48);
  expired_spec.valid_for = std::chrono::hours(24);
  auto csrs = *handler_->GetCSRs("org-1", "site-9");
  auto expired_server =
      *certs::SignCSR(csrs[0], cloud_->OrgCA().cert_pem, cloud_->OrgCA().key_pem, expired_spec);

  struct Case {
    std::string name;
    std::function<void(SignedCertificates&)> change;
    std::string error_prefix;  // "" = passes
  } cases[] = {
      {"good chain", [](SignedCertificates&) {}, ""},
      {"no cloud certificate", [](SignedCertificates& c) { c.ScCloudCertPem.clear(); }, ""},
      {"wrong CA", [&](SignedCertificates& c) { c.OrgCaCertPem = other_ca.cert_pem; },
       "failed to verify SC CA cert chain, "},
      {"server key mismatch", [&](SignedCertificates& c) { c.ScServerCertPem = foreign.cert_pem; },
       "failed to create SC server TLS cert, "},
      {"mqtt key mismatch", [&](SignedCertificates& c) { c.ScMQTTCertPem = foreign.cert_pem; },
       "failed to create SC MQTT TLS cert"},
      {"cloud key mismatch", [&](SignedCertificates& c) { c.ScCloudCertPem = foreign.cert_pem; },
       "failed to create SC Cloud TLS cert"},
      {"expired server", [&](SignedCertificates& c) { c.ScServerCertPem = expired_server; },
       "failed to verify SC server cert chain, "},
      {"server signed by another CA",
       [&](SignedCertificates& c) { c.ScServerCertPem = c.ScMQTTCertPem; },
       "failed to verify SC server cert chain, "},
      {"empty set", [](SignedCertificates& c) { c = {}; },
       "failed to parse org CA cert, failed to decode PEM cetrtificate data"},
  };
  for (const auto& c : cases) {
    // Each case changes its own copy, so the damage done by one does not reach the next.
    SignedCertificates set = good;
    c.change(set);
    auto info = CheckProvisioningInfo(keys, set);
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(info) << c.name << ": " << info.error().Message();
      EXPECT_EQ(info->SiteID, "site-9");
      EXPECT_EQ(info->OrgID, "org-1");
      EXPECT_EQ(info->OrgName, "Org One");
      // The cloud certificate is optional: when the set has none the check still passes, and the
      // resulting cloud TLS certificate must be empty too.
      EXPECT_EQ(info->ScCloudTLSCert.empty(), set.ScCloudCertPem.empty()) << c.name;
    } else {
      ASSERT_FALSE(info) << c.name;
      // Only the start of the message is compared, because what follows comes from the certificate
      // library. In the case that puts the MQTT certificate in the server's place the key is wrong
      // as well, yet the chain error is expected, so the chain has to be checked before the key.
      EXPECT_EQ(info.error().Message().substr(0, c.error_prefix.size()), c.error_prefix)
          << c.name << ": " << info.error().Message();
    }
  }
}

// Pins where the common name is split. "a;b:c" gives "b:c", so the first separator wins and a
// semicolon counts as one; ";x:y" gives "y", so a semicolon in first position does not. An empty
// site after the separator is accepted, but a name without a separator or an empty organisation is
// an error.
TEST(ParseIDs, CommonNameForms) {
  auto ca = *certs::NewCA({"CA", "", "", ""});
  struct Case {
    std::string cn, org;
    bool ok;
    std::string site;
  } cases[] = {
      {"Quellix SC CA:site-1", "org", true, "site-1"},
      {"a;b:c", "org", true, "b:c"},
      {";x:y", "org", true, "y"},
      {"name:", "org", true, ""},
      {"plain", "org", false, ""},
      {"Quellix SC CA:site-1", "", false, ""},
  };
  for (const auto& c : cases) {
    certs::CertSpec spec;
    spec.subject = {c.cn, c.org, "", ""};
    auto leaf = *certs::NewLeaf(ca, spec);
    auto ids = ParseIDs(leaf.cert_pem);
    ASSERT_EQ(ids.has_value(), c.ok) << c.cn;
    if (ids) {
      EXPECT_EQ(ids->first, c.site);
      EXPECT_EQ(ids->second, c.org);
    }
  }
}

// The track file is consumed when a handler is built: "beta" ends up in the database, the other
// two contents store nothing, and the file is gone in all three cases.
TEST_F(ProvisioningTest, TrackFileIsAppliedOnceAndRemoved) {
  struct Case {
    std::string content, stored;
  } cases[] = {{"beta", "beta"}, {"stable\n", "<none>"}, {"development", "<none>"}};
  for (const auto& c : cases) {
    {
      // Clears what an earlier case stored; otherwise "beta" from the first case would still be
      // there when the second expects no value.
      auto tx = db_->MustBegin(true);
      ASSERT_TRUE(tx.DeleteValue(kKeyTrack));
      tx.MustCommit();
    }
    std::ofstream(dir_ / kTrackFile) << c.content;
    // The handler itself is not needed, only what its construction does with the file.
    MakeHandler();
    EXPECT_EQ(StoredTrack(), c.stored) << c.content;
    EXPECT_FALSE(std::filesystem::exists(dir_ / kTrackFile));
  }
}

// The first call creates the code and later calls return the one on disk, so a code already given
// to an installer stays valid. The file must be readable and writable by its owner alone.
TEST_F(ProvisioningTest, AccessCodeFileIsCreatedPrivately) {
  auto code = LoadOrCreateAccessCode(dir_.str());
  ASSERT_TRUE(code);
  EXPECT_EQ(code->size(), 4u);
  EXPECT_EQ(code->find_first_not_of("0123456789"), std::string::npos);
  auto perms = std::filesystem::status(dir_ / kPinFile).permissions();
  // The mask keeps the nine permission bits and drops special ones, so the comparison is exactly
  // with mode 0600.
  EXPECT_EQ(perms & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(*LoadOrCreateAccessCode(dir_.str()), *code);
  // A code written by hand usually ends in a newline; it has to be accepted and returned without
  // it.
  std::ofstream(dir_ / kPinFile, std::ios::trunc) << "4321\n";
  EXPECT_EQ(*LoadOrCreateAccessCode(dir_.str()), "4321");
}

// A code file that does not hold exactly four ASCII digits is replaced by a new code with private
// permissions. The cases include full-width digits, which look right but take three bytes each in
// UTF-8, and four bytes with a NUL among them. That last literal is split because "\04" would be
// read as one octal escape, and its length is passed because a plain C string would end at the
// NUL.
TEST_F(ProvisioningTest, MalformedAccessCodeIsReplaced) {
  const std::string cases[] = {"",
                               "123",
                               "12345",
                               "12a4",
                               "１２３４",
                               "1 234",
                               "0x12",
                               std::string("12\0"
                                           "4",
                                           4)};
  for (const std::string& bad : cases) {
    testing_support::LogCapture logs;
    // Removing the file first lets the stream create it with default permissions. Without this the
    // 0600 mode left by the previous case would remain and the permission check below would prove
    // nothing.
    std::filesystem::remove(dir_ / kPinFile);
    std::ofstream(dir_ / kPinFile, std::ios::binary) << bad;
    auto code = LoadOrCreateAccessCode(dir_.str());
    ASSERT_TRUE(code) << bad;
    EXPECT_EQ(code->size(), 4u) << bad;
    EXPECT_EQ(code->find_first_not_of("0123456789"), std::string::npos) << bad;
    std::ifstream in(dir_ / kPinFile);
    std::string stored((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(stored, *code) << bad;
    auto perms = std::filesystem::status(dir_ / kPinFile).permissions();
    EXPECT_EQ(perms & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // Logged by where it is, never by what it holds.
    std::string all = logs.All();
    const std::string where = std::filesystem::absolute(dir_ / kPinFile).string();
    EXPECT_NE(all.find(where), std::string::npos) << all;
    // The path is cut out of the log text before the search, because the name of the temporary
    // directory could happen to contain the same digits as the code.
    for (auto at = all.find(where); at != std::string::npos; at = all.find(where))
      all.erase(at, where.size());
    EXPECT_EQ(all.find(*code), std::string::npos) << all;
    // An empty string is found in any text, so the search for the bad content makes sense only
    // when there is some.
    if (bad.size() > 1) {
      EXPECT_EQ(all.find(bad), std::string::npos) << all;
    }
  }
}

// Two calls return the same certificate, so the identity is stored and not made afresh each time;
// clients that remembered the certificate would otherwise see it change. The private key must
// belong to it.
TEST_F(ProvisioningTest, PreProvisioningIdentityIsKept) {
  auto a = GetServerTLSConfig(*db_);
  auto b = GetServerTLSConfig(*db_);
  EXPECT_EQ(a.certificate_pem, b.certificate_pem);
  auto info = certs::Inspect(a.certificate_pem);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->subject.organization, "Tarn");
  EXPECT_TRUE(crypto::CheckKeyPair(a.certificate_pem, a.private_key_pem));
}

// Counts file syncs around the call: when it returns success the commit must have reached the disk
// at least once, so a power cut right after cannot lose the site.
TEST_F(ProvisioningTest, TheSiteIsOnDiskWhenProvisioningReturns) {
  SignedCertificates certs = Signed();
  int before = wal_syncs_.Syncs();
  ASSERT_TRUE(handler_->SetSignedCertificates("", "", certs));
  // A lower bound, since the number of syncs may differ with how SQLite writes its log.
  EXPECT_GE(wal_syncs_.Syncs() - before, 1);
  auto site = StoredSite("site-9");
  ASSERT_TRUE(site);
  // The name passed in was empty, and then the host name is used.
  EXPECT_EQ(site->Name, config_->HostName());
  EXPECT_TRUE(handler_->IsProvisioned());
  EXPECT_TRUE(handler_->EnsureProvisioned());
  // The same valid set is refused the second time, so the refusal rests on the stored state and
  // not on the certificates.
  auto again = handler_->SetSignedCertificates("", "", certs);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "failed to set certificates, SC is already provisioned");
}

// The callback writes inside the provisioning transaction and then fails. Its own value, the
// certificates and the site must all be gone afterwards, or the device would be left half
// provisioned.
TEST_F(ProvisioningTest, AFailingValueStoresNothing) {
  auto st =
      handler_->SetSignedCertificates("Lobby", "", Signed(), [](sql::Tx& tx) -> errors::Status {
        if (auto s = tx.SetJSONValue("extra", std::string("kept?")); !s) return s;
        return errors::Fail("no room");
      });
  ASSERT_FALSE(st);
  // Callers recognise the failure by its kind, while the message stays that of the callback.
  EXPECT_TRUE(st.error().Is(ErrStoreValue));
  EXPECT_EQ(st.error().Message(), "no room");
  EXPECT_FALSE(handler_->IsProvisioned());
  EXPECT_EQ(handler_->SiteID().error().Message(), "no site created");
  EXPECT_FALSE(StoredSite("site-9"));
  EXPECT_TRUE(handler_->ReadCertsFromDB().error().Is(sql::ErrValueNotFound));
  auto tx = db_->MustBegin(false);
  EXPECT_TRUE(tx.GetValue("extra").error().Is(sql::ErrValueNotFound));
}

// A taken port means a restart after 60 s; a stop during that wait ends it at once and
// leaves nothing to shut down.
TEST_F(ProvisioningTest, StopDuringTheWaitBeforeARestartEndsIt) {
  auto held = testing_support::LoopbackListener::Listen();
  ASSERT_TRUE(held) << held.error().Message();
  std::stop_source stop;
  // Written by the waiting thread and read by this one, hence atomic.
  std::atomic<pid_t> tid{0};
  auto waiting = std::async(std::launch::async, [&] {
    // Published before the blocking call, so that the test can watch this very thread go to sleep.
    tid = testing_support::ThisThread();
    return StartPreProvisioningServer(*handler_, held->port(), "1234", stop.get_token());
  });
  // Asleep in the wait before the restart, and still there.
  EXPECT_TRUE(testing_support::WaitBlocked(tid, testing_support::FutexCalls()));
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  stop.request_stop();
  // Ten seconds is far below the 60 second wait, so finishing in time shows that the stop ended it
  // and not the timeout.
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto srv = waiting.get();
  // Port 0 tells that no server was started; shutting down such a result must still work.
  EXPECT_EQ(srv.port, 0);
  EXPECT_TRUE(srv.shutdown());
}

// ---- the API over HTTPS ------------------------------------------------------------------

class ProvisioningAPITest : public ProvisioningTest {
 protected:
  // Puts a server on top of the base fixture. The code file is written too, so that a test can see
  // provisioning delete it.
  void SetUp() override {
    ProvisioningTest::SetUp();
    std::ofstream(dir_ / kPinFile) << "1234";
    // With port 0 the system picks a free one, which keeps parallel test runs apart; the real port
    // is then taken from the result.
    srv_ = StartPreProvisioningServer(*handler_, 0, "1234");
    base_ = fmt::format("https://127.0.0.1:{}", srv_.port);
  }
  // Stops the server while the handler and the database it works on still exist, since the
  // fixture's members are destroyed only after this.
  void TearDown() override { (void)srv_.shutdown(); }

  simcloud::Reply Post(const std::string& body, const std::string& pin = "1234") {
    return simcloud::SimCloud::Request(base_ + "/provision", "POST", pin, body);
  }

  PreProvisioningServer srv_;
  std::string base_;
};

// Follows one request from the API to each place it is stored, then repeats it. An unknown track
// does not fail the request: "garbage" is sent and "stable" is stored.
TEST_F(ProvisioningAPITest, ProvisionsAndStoresEverything) {
  auto info = simcloud::SimCloud::Request(base_ + "/info", "GET", "1234");
  EXPECT_EQ(info.status, 200);
  auto j = nlohmann::json::parse(info.body);
  EXPECT_EQ(j.begin().key(), "BuildTime");  // nlohmann sorts on parse; the order is checked below
  EXPECT_EQ(info.body.find("{\"Version\":"), 0u) << info.body;
  EXPECT_TRUE(j.contains("GQLVersion"));

  auto reply = cloud_->Provision(base_, "1234", "site-9",
                                 {{"siteName", "Lobby"},
                                  {"track", "garbage"},
                                  {"deviceIAMID", "iam-7"},
                                  {"useTrackedTarnOs", false},
                                  {"recommendedFirmwareRule", "LATEST"}});
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->status, 200) << reply->body;
  EXPECT_EQ(reply->body, "");
  EXPECT_TRUE(handler_->EnsureProvisioned());
  EXPECT_FALSE(std::filesystem::exists(dir_ / kPinFile));
  auto site = StoredSite("site-9");
  ASSERT_TRUE(site);
  EXPECT_EQ(site->ID, "site-9");
  EXPECT_EQ(site->Name, "Lobby");
  EXPECT_FALSE(site->Comment);
  EXPECT_EQ(site->OrganizationID, "org-1");
  EXPECT_EQ(site->OrganizationName, "Org One");
  EXPECT_EQ(site->MachineID, config_->MachineID());
  // The time recorded is the start of the process and not the moment of the request, so the
  // comparison can be exact.
  EXPECT_EQ(site->ProvisionTime, config::ProcessStartTime());
  EXPECT_EQ(site->Connected, true);
  EXPECT_EQ(site->AutoAddFoundDevices, false);
  EXPECT_EQ(site->AutomaticDeviceDiscovery, true);
  EXPECT_FALSE(site->StartTime);
  EXPECT_EQ(*handler_->SiteID(), "site-9");
  EXPECT_EQ(StoredTrack(), "stable");
  EXPECT_EQ(*handler_->CloudEnvironment(), "dev");
  EXPECT_EQ(*handler_->IAMID(), "iam-7");
  auto [pinfo, found] = handler_->GetProvisioningInfo();
  ASSERT_TRUE(found);
  EXPECT_EQ(pinfo.SiteID, "site-9");
  EXPECT_FALSE(pinfo.ScCloudTLSCert.empty());
  EXPECT_TRUE(handler_->CheckIfCloudCertExists());
  {
    auto tx = db_->MustBegin(false);
    // Starts as true, the opposite of the value sent, so the check fails if the read leaves the
    // variable untouched.
    bool tracked = true;
    ASSERT_TRUE(tx.GetJSONValue("DSD.UseTrackedTarnOs", tracked));
    EXPECT_FALSE(tracked);
    std::string rule;
    ASSERT_TRUE(tx.GetJSONValue("DSD.RecommendedFirmwareRule", rule));
    EXPECT_EQ(rule, "LATEST");
  }
  // A second provisioning is refused.
  auto again = cloud_->Provision(base_, "1234", "site-9");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 400);
  EXPECT_EQ(again->body, "failed to set certificates\n");
}

// The number and order of requests matter. The table's two POSTs to /provision take the first two
// limiter tokens, the cloudEnv request takes the third, and the last one finds none left. A
// further POST in the table would turn the cloudEnv answer into the limiter's. The two
// unauthorised requests stay below the five wrong codes that lead to 429.
TEST_F(ProvisioningAPITest, Refusals) {
  auto csrs = *handler_->GetCSRs("org-1", "site-9");
  auto set = *cloud_->Sign({csrs[0], csrs[1], csrs[2], csrs[3]});
  auto body = [&](nlohmann::json extra) { return cloud_->ProvisionBody(set, extra).dump(); };
  // Only the organisation CA is exchanged, so the body decodes well and fails at the certificate
  // check.
  auto wrong_ca = set;
  wrong_ca.org_ca = certs::NewCA({"Other", "", "", ""})->cert_pem;

  struct Case {
    std::string name, method, path, pin, body;
    long status;
    std::string answer;
  } cases[] = {
      {"no credentials", "GET", "/info", "", "", 401, "Unauthorized\n"},
      {"wrong code", "GET", "/info", "9999", "", 401, "Unauthorized\n"},
      {"preflight without credentials", "OPTIONS", "/provision", "", "", 200, ""},
      {"csr without siteId", "GET", "/csr?orgId=o", "1234", "", 400, "Bad Request\n"},
      {"not json", "POST", "/provision", "1234", "{nope", 400, "failed to decode json request\n"},
      {"wrong CA", "POST", "/provision", "1234", cloud_->ProvisionBody(wrong_ca).dump(), 400,
       "failed to verify certificates\n"},
  };
  for (const auto& c : cases) {
    auto r = simcloud::SimCloud::Request(base_ + c.path, c.method, c.pin, c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.answer) << c.name;
    // A browser opens its own login dialog when a 401 carries this header, so its absence is part
    // of the contract.
    if (c.status == 401) {
      EXPECT_EQ(r.headers.count("www-authenticate"), 0u) << c.name;
    }
  }
  // The cloudEnv refusal comes before anything is stored (third token of the limiter).
  auto bad_env = Post(body({{"cloudEnv", "production"}, {"deviceIAMID", "x"}}));
  EXPECT_EQ(bad_env.status, 400);
  EXPECT_EQ(bad_env.body, "cloudEnv should be either \"dev\", \"stage\" or \"prod\"\"\n");
  // The refused body also held a device ID; neither it nor a track may have been stored.
  EXPECT_EQ(StoredTrack(), "<none>");
  EXPECT_FALSE(handler_->IAMID());
  EXPECT_FALSE(handler_->IsProvisioned());
  // Three requests spent the tokens: the fourth is refused.
  auto limited = Post(body({}));
  EXPECT_EQ(limited.status, 400);
  EXPECT_EQ(limited.body, "too many requests in short interval\n");
}

TEST_F(ProvisioningAPITest, BodyOverOneMiBIsRefused) {
  auto csrs = *handler_->GetCSRs("org-1", "site-9");
  auto set = *cloud_->Sign({csrs[0], csrs[1], csrs[2], csrs[3]});
  // Measured with an empty comment, so the quotes and the key are already counted. The padding
  // character needs no JSON escape, and each one adds exactly one byte.
  auto fits = cloud_->ProvisionBody(set, {{"siteComment", ""}}).dump();
  // Padding the comment: a body of exactly 1 MiB is read whole, one byte more is refused.
  std::string pad(1048576 - fits.size(), 'c');
  auto exact = cloud_->ProvisionBody(set, {{"siteComment", pad}}).dump();
  ASSERT_EQ(exact.size(), 1048576u);
  auto over = cloud_->ProvisionBody(set, {{"siteComment", pad + "c"}}).dump();
  // The oversized body goes first, because once the exact one succeeds the site is provisioned and
  // further requests are refused for that reason.
  auto r = Post(over);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "failed to decode json request\n");
  r = Post(exact);
  EXPECT_EQ(r.status, 200) << r.body;
}

// While one provisioning is running, a second gets 406 at once instead of waiting for it.
TEST_F(ProvisioningAPITest, ConcurrentProvisionIs406) {
  testing_support::LogCapture logs;
  // The test holds the database's writer: the first provisioning, once it holds its lock,
  // waits for it.
  std::optional<sql::Tx> writer = db_->MustBegin(true);
  auto first =
      std::async(std::launch::async, [&] { return cloud_->Provision(base_, "1234", "site-9"); });
  // This log line shows that the first request has got as far as the store; sending the second
  // earlier could let it win the race.
  const bool reached = testing_support::Eventually(
      [&] { return logs.Contains(logger::LogLevel::kDebug, "Provisioning signed SC CA cert"); });
  // The future from std::async waits in its destructor and is destroyed before the transaction, so
  // returning with the writer still held would hang the test.
  if (!reached) {
    writer.reset();  // never leave the first request waiting
    FAIL() << "the first provisioning never reached the store";
  }
  // The body lacks everything a provisioning needs, so 406 also shows that the running request is
  // noticed before the content is judged.
  simcloud::Reply second = Post("{}");
  EXPECT_EQ(second.status, 406);
  EXPECT_EQ(second.body, "Already ongoing provisiong request\n");
  // Lets the first request go on; it must succeed in spite of the refused one.
  writer.reset();
  auto r = first.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// The sixth request has the right code and is still refused, so guessing cannot continue once five
// wrong codes were sent.
TEST_F(ProvisioningAPITest, RepeatedWrongCodesAre429) {
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(simcloud::SimCloud::Request(base_ + "/info", "GET", "0000").status, 401);
  auto r = simcloud::SimCloud::Request(base_ + "/info", "GET", "1234");
  EXPECT_EQ(r.status, 429);
  EXPECT_TRUE(r.headers.count("retry-after"));
}

// With the server key deleted the requests cannot be made. The server must answer with a plain 500
// that gives no details and keep running.
TEST_F(ProvisioningAPITest, CSRFailureIs500AndProcessLives) {
  {
    auto tx = db_->MustBegin(true);
    ASSERT_TRUE(tx.DeleteValue(kKeyServerKey));
    tx.MustCommit();
  }
  auto r = simcloud::SimCloud::Request(base_ + "/csr?orgId=o&siteId=s", "GET", "1234");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Internal Server Error\n");
}

// The set a cloud signs for these requests, without a cloud certificate (as the management
// API hands it over).
SignedCertificates SignedFor(simcloud::SimCloud& cloud, const CSR& csr) {
  // Same order as for first provisioning: server, MQTT, CA, cloud.
  auto set = cloud.Sign({csr.ServerCSR, csr.MQTTCSR, csr.CACSR, csr.CloudCSR});
  EXPECT_TRUE(set) << set.error().Message();
  // The empty last field is what makes SetNewCerts keep the stored cloud certificate and its key.
  return {set->org_ca, cloud.OrgName(), set->site_ca, set->server, set->mqtt, ""};
}

// Goes through the whole change of identity and then reads it with a fresh handler. Server and
// MQTT keys must be new, while the CA and cloud keys must be the old ones.
TEST_F(ProvisioningTest, ReProvisioningRestartsWithTheNewIdentityAndTheOldCAAndCloudKeys) {
  ASSERT_TRUE(handler_->SetSignedCertificates("Lobby", "", Signed()));
  const auto oldKeys = *handler_->ReadPrivateKeysFromDB();
  const auto oldCerts = *handler_->ReadCertsFromDB();
  // Without a stored cloud certificate the new cloud key would be taken, and the check for the old
  // one below would fail.
  ASSERT_FALSE(oldCerts.ScCloudCertPem.empty());
  auto rp = handler_->NewReProvisionHandler();
  EXPECT_EQ(rp->OrgID(), "org-1");
  EXPECT_EQ(rp->SiteID(), "site-9");

  auto csr = rp->GenerateCSR();
  ASSERT_TRUE(csr) << csr.error().Message();
  EXPECT_EQ(certs::CSRSubject(csr->CACSR)->common_name, "Quellix SC CA:site-9");
  EXPECT_EQ(*handler_->ReadPrivateKeysFromDB(), oldKeys);  // nothing is touched yet
  const auto set = SignedFor(*cloud_, *csr);
  ASSERT_TRUE(rp->SetNewCerts(set)) << rp->SetNewCerts(set).error().Message();

  // As after the restart that follows.
  auto restarted = MakeHandler();
  auto [info, found] = restarted->GetProvisioningInfo();  // fatal unless keys and certificates pair
  ASSERT_TRUE(found);
  EXPECT_EQ(info.SiteID, "site-9");
  EXPECT_EQ(info.OrgID, "org-1");
  auto keys = *restarted->ReadPrivateKeysFromDB();
  auto stored = *restarted->ReadCertsFromDB();
  EXPECT_NE(keys.ServerKey, oldKeys.ServerKey);
  EXPECT_NE(keys.MQTTKey, oldKeys.MQTTKey);
  EXPECT_EQ(keys.CAKey, oldKeys.CAKey);
  EXPECT_EQ(keys.CloudKey, oldKeys.CloudKey);
  EXPECT_EQ(stored.ScCaCertPem, set.ScCaCertPem);
  EXPECT_EQ(stored.ScServerCertPem, set.ScServerCertPem);
  EXPECT_EQ(stored.ScMQTTCertPem, set.ScMQTTCertPem);
  EXPECT_EQ(stored.ScCloudCertPem, oldCerts.ScCloudCertPem);
  EXPECT_TRUE(crypto::CheckKeyPair(stored.ScCloudCertPem, keys.CloudKey));
  auto tx = db_->MustBegin(false);
  // The temporary keys are deleted in the transaction that installs the new ones, so the same set
  // cannot be applied twice.
  EXPECT_TRUE(tx.GetValue(kKeyPrivateKeysTemp).error().Is(sql::ErrValueNotFound));
}

// Each case hands over a set that must be refused, and the current keys, certificates and
// temporary keys must then be as before.
TEST_F(ProvisioningTest, ARefusedReProvisioningChangesNothing) {
  ASSERT_TRUE(handler_->SetSignedCertificates("Lobby", "", Signed()));
  auto rp = handler_->NewReProvisionHandler();
  auto otherOrgCloud = simcloud::SimCloud::New("org-2", "Org Two");
  ASSERT_TRUE(otherOrgCloud);
  // The order counts: the first case expects that no temporary keys exist, and the later ones
  // leave theirs behind.
  struct Case {
    const char* name;
    // Prepares the temporary keys and returns the set to hand over.
    std::function<SignedCertificates()> prepare;
    std::string error;  // "" = any
  } cases[] = {
      {"no requests made", [&] { return Signed(); }, "value not found"},
      {"signed for replaced keys",
       [&] {
         auto first = rp->GenerateCSR();
         auto set = SignedFor(*cloud_, *first);
         // The second call replaces the temporary keys, so the set signed for the first no longer
         // pairs with what is stored.
         EXPECT_TRUE(rp->GenerateCSR());
         return set;
       },
       ""},
      {"another site",
       [&] {
         // This handler shares the parent and therefore the same temporary key slot. Its
         // certificates pair with the stored keys, which leaves the site comparison to refuse
         // them.
         ReProvisionHandler other(handler_, "org-1", "site-8");
         return SignedFor(*cloud_, *other.GenerateCSR());
       },
       "site ID missmatch"},
      {"another organisation",
       [&] {
         // Both organisation and site differ here; the expected message shows that the
         // organisation is compared first.
         ReProvisionHandler other(handler_, "org-2", "site-8");
         return SignedFor(*otherOrgCloud, *other.GenerateCSR());
       },
       "organization ID missmatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = c.prepare();
    // The state is recorded after the preparation, which itself writes temporary keys.
    const auto keys = *handler_->ReadPrivateKeysFromDB();
    const auto certs = *handler_->ReadCertsFromDB();
    std::string temp;
    {
      auto tx = db_->MustBegin(false);
      auto v = tx.GetValue(kKeyPrivateKeysTemp);
      if (v) temp.assign(v->begin(), v->end());
    }
    auto st = rp->SetNewCerts(set);
    ASSERT_FALSE(st);
    if (!c.error.empty()) {
      EXPECT_NE(st.error().Message().find(c.error), std::string::npos) << st.error().Message();
    }
    EXPECT_EQ(*handler_->ReadPrivateKeysFromDB(), keys);
    EXPECT_EQ(handler_->ReadCertsFromDB()->ScCaCertPem, certs.ScCaCertPem);
    EXPECT_EQ(handler_->ReadCertsFromDB()->ScServerCertPem, certs.ScServerCertPem);
    auto tx = db_->MustBegin(false);
    auto v = tx.GetValue(kKeyPrivateKeysTemp);
    // Missing keys read as an empty string on both sides, so the case without requests is compared
    // too. For the others this shows that a refusal keeps the temporary keys and a correct set can
    // still follow.
    EXPECT_EQ(v ? std::string(v->begin(), v->end()) : "", temp);
  }
}

}  // namespace
}  // namespace provisioning
