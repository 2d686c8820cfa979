// The subscriptions end to end: the API server with its chain, "/query" over TLS, and real
// WebSocket clients of both sub-protocols (node; see wsclients/).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "api/devicemanagement/endpoint.h"
#include "api/devicemanagement/schema.h"
#include "api/devicemanagement/subscriptions.h"
#include "api/server/api.h"
#include "api/server/server.h"
#include "api/userconnection/userconnection.h"
#include "testing/certs/certs.h"
#include "testing/eventually/eventually.h"
#include "testing/jwt/jwt.h"
#include "testing/needs/needs.h"
#include "types/store_test.h"

namespace devicemanagement {
namespace {

using testing_support::Eventually;

using namespace std::chrono_literals;
using V = std::vector<std::string>;

constexpr char kOrg[] = "5b0b5f4e-7d0e-4a43-9f39-6c2c0c5f8a11";
constexpr char kSiteID[] = "5d1c8b0e-3a4f-4e6b-9c2d-7f8e9a0b1c2d";
constexpr char kDeviceSub[] = "subscription { deviceChangeEvent { deviceId } }";
constexpr char kDiscoverySub[] = "subscription { deviceDiscoveryResult { scanning } }";
// Compared with a whole output line, so key order and spacing count as well as the message.
constexpr char kRefusal[] =
    R"({"type":"connection_error","payload":{"message":"missing x-tarn-user-permission param in init payload for subscription"}})";

const std::string kDir = DEVICEMANAGEMENT_WS_CLIENTS_DIR;

// Needs both a node that runs and the installed graphql-ws package; without either the fixture
// skips its tests instead of failing them.
bool NodeAvailable() {
  return std::system("node --version > /dev/null 2>&1") == 0 &&
         std::filesystem::exists(std::filesystem::path(kDir) / "node_modules" / "graphql-ws");
}

class NoLog : public userconnection::Logger {
 public:
  void UserAttached(std::string_view, std::int64_t) override {}
  void UserDetached(std::string_view, const timeutil::Time&, std::int64_t) override {}
};

// One node client, read line by line while the test goes on.
class NodeClient {
 public:
  // Starts the client through a shell. NODE_EXTRA_CA_CERTS makes node accept the test's site CA,
  // timeout ends a client that hangs after 60 seconds, and 2>&1 puts its errors among the lines
  // read. The arguments stand in single quotes, so none may contain one. mode is left unquoted so
  // that an empty one adds no argument; a caller with special characters in it brings its own
  // quotes.
  NodeClient(const std::string& caFile, const std::string& script, const std::string& url,
             const std::string& token, const std::string& query, const std::string& until,
             const std::string& mode = "") {
    std::string cmd = "cd '" + kDir + "' && NODE_EXTRA_CA_CERTS='" + caFile + "' timeout 60 node " +
                      script + " '" + url + "' '" + token + "' '" + query + "' '" + until + "' " +
                      mode + " 2>&1";
    p_ = popen(cmd.c_str(), "r");
  }
  ~NodeClient() {
    // pclose waits for the command to end, so destroying a client that is still running blocks
    // until it exits or its timeout strikes.
    if (p_) pclose(p_);
  }
  // The next line; nullopt at the end of the output.
  std::optional<std::string> Next() {
    // A line longer than 8191 characters would be returned in pieces, each counted as a line.
    char buf[8192];
    if (!p_ || !fgets(buf, sizeof buf, p_)) return std::nullopt;
    std::string l(buf);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    // Keeps every line read, so Rest can also return those already taken by Next or ReadUntil.
    lines_.push_back(l);
    return l;
  }
  // Reads until a line equals want; false at the end of the output.
  bool ReadUntil(const std::string& want) {
    while (auto l = Next())
      if (*l == want) return true;
    return false;
  }
  // Blocks until the client exits, then returns its whole output from the first line on, not just
  // the part that was still unread.
  V Rest() {
    while (Next()) {
    }
    return lines_;
  }

 private:
  FILE* p_ = nullptr;
  V lines_;
};

class SubscriptionsWsTest : public types::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    if (!NodeAvailable()) SC_SKIP_MISSING() << "node or the npm packages of wsclients are missing";
    // Has to come before the server starts, and must agree with the address in the certificate and
    // in url_.
    server::SetListenHost("127.0.0.1");
    // Two separate authorities: the org CA's key signs the user tokens and its certificate goes to
    // the server to check them, while the site CA issues the server's TLS certificate and is what
    // the clients trust through caFile_.
    auto ca = certs::NewCA({.common_name = "org CA", .organization = kOrg});
    ASSERT_TRUE(ca);
    orgCa_ = *ca;
    auto siteCa = certs::NewCA({.common_name = "site CA"});
    ASSERT_TRUE(siteCa);
    certs::CertSpec spec;
    spec.subject.common_name = "site";
    // The clients connect by IP address, and TLS host checking needs that address in the
    // certificate.
    spec.ip_addresses = {"127.0.0.1"};
    auto leaf = certs::NewLeaf(*siteCa, spec);
    ASSERT_TRUE(leaf);
    caFile_ = (dir_ / "site-ca.pem").string();
    std::ofstream(caFile_) << siteCa->cert_pem;

    // The small queue lets the stuck subscriber overflow soon, yet it stays above the bursts of
    // six that the live one must absorb.
    subs_ = std::make_shared<Subscriptions>(*store_, done_, kSiteID,
                                            SubscriptionOptions{.subscriberQueue = 8});
    subs_->Start();
    auto schema = MustLoadSchema();
    RegisterPermissionDirective(*schema);
    RegisterSubscriptionResolvers(*schema, subs_);
    auto activity = userconnection::NewUserSession(std::make_shared<NoLog>());
    EndpointOptions eo{
        .orgID = kOrg, .orgCaCertPem = orgCa_.cert_pem, .activity = activity, .wsInitTimeout = 3s};
    server::APIServerOptions o;
    o.tls.certificate_pem = leaf->cert_pem;
    o.tls.private_key_pem = leaf->key_pem;
    o.routes = server::APIRoutes(NewQueryRoute(NewGQLServer(schema, eo), eo), nullptr, nullptr);
    o.org_ca_cert_pem = orgCa_.cert_pem;
    o.org_id = kOrg;
    o.activity = activity;
    started_ = server::StartAPIServer(o);
    url_ = "wss://127.0.0.1:" + std::to_string(started_.port) + "/query";
  }
  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp, when no server was started and shutdown
    // is empty. The server stops before the test gives up its share of the subscriptions.
    if (started_.shutdown) (void)started_.shutdown();
    subs_.reset();
  }
  // Signed with the org CA's key and carrying the organization ID the endpoint is configured with;
  // qiv_viewer is the operation that permits the subscriptions.
  std::string Token() const {
    return testjwt::Mint("ES256", orgCa_.key_pem,
                         {{"iss", "JWTSigner"},
                          {"organizationId", kOrg},
                          {"operations", {"qiv_viewer"}},
                          {"sub", "u1"}});
  }
  void PutDevices(const V& ids, const std::string& name = "n") {
    // All devices go into one transaction, so they are committed together as a burst.
    auto tx = store_->MustBegin(true);
    for (const auto& id : ids) {
      types::Device d;
      d.DeviceID = id;
      d.Name = name;
      d.IP = "10.0.0.1";
      d.PresentationURL = "http://10.0.0.1/";
      tx.MustPut(d);
    }
    tx.MustCommit();
  }
  static V Data(const V& lines) {
    V out;
    // The quoted word occurs in a bare GraphQL response and in a legacy data frame alike, so one
    // filter serves both clients and leaves out status lines.
    for (const auto& l : lines)
      if (l.find("\"data\"") != std::string::npos) out.push_back(l);
    return out;
  }

  certs::Issued orgCa_;
  std::string caFile_, url_;
  devices::DiscoverDone done_;
  std::shared_ptr<Subscriptions> subs_;
  server::StartedAPIServer started_;
};

TEST_F(SubscriptionsWsTest, DeviceEventsAfterAnUpdateOverBothProtocols) {
  for (const char* script : {"transport_ws.js", "legacy_ws.js"}) {
    NodeClient c(caFile_, script, url_, Token(), kDeviceSub, "ACCC8E0000FF");
    // A new subscriber gets no earlier device events, so the update must wait until the server has
    // registered it.
    ASSERT_TRUE(Eventually([&] { return subs_->DeviceSubscribers() == 1; })) << script;
    PutDevices({"ACCC8E000001"}, script);  // a changed record each time
    PutDevices({"ACCC8E0000FF"}, script);
    V lines = c.Rest();
    V data = Data(lines);
    // The first script prints the bare responses, the legacy one the whole frames with type and
    // id, hence two expectations for the same two events.
    if (std::string(script) == "transport_ws.js") {
      EXPECT_EQ(data, (V{R"({"data":{"deviceChangeEvent":{"deviceId":"ACCC8E000001"}}})",
                         R"({"data":{"deviceChangeEvent":{"deviceId":"ACCC8E0000FF"}}})"}))
          << testing::PrintToString(lines);
    } else {
      EXPECT_EQ(
          data,
          (V{R"({"type":"data","id":"1","payload":{"data":{"deviceChangeEvent":{"deviceId":"ACCC8E000001"}}}})",
             R"({"type":"data","id":"1","payload":{"data":{"deviceChangeEvent":{"deviceId":"ACCC8E0000FF"}}}})"}))
          << testing::PrintToString(lines);
      EXPECT_EQ(lines.back(), "closed 1000 terminated");
    }
    // The next round waits for a count of one, which a subscriber left over from this round would
    // satisfy too early.
    EXPECT_TRUE(Eventually([&] { return subs_->DeviceSubscribers() == 0; })) << script;
  }
}

TEST_F(SubscriptionsWsTest, DiscoveryRunOverBothProtocols) {
  for (const char* script : {"transport_ws.js", "legacy_ws.js"}) {
    NodeClient c(caFile_, script, url_, Token(), kDiscoverySub, "false");
    // The current state first (no scan running)...
    V lines = c.Rest();
    ASSERT_EQ(Data(lines).size(), 1u) << testing::PrintToString(lines);
    EXPECT_NE(Data(lines)[0].find(R"({"deviceDiscoveryResult":{"scanning":false}})"),
              std::string::npos);
    ASSERT_TRUE(Eventually([&] { return subs_->DiscoverySubscribers() == 0; })) << script;
  }
  // ...then a run's start and end.
  for (const char* script : {"transport_ws.js", "legacy_ws.js"}) {
    // Offered before the client connects, so its first state is true. It would stop at a false,
    // which now comes only with the end of the run.
    done_.Offer(false);
    NodeClient c(caFile_, script, url_, Token(), kDiscoverySub, "false");
    ASSERT_TRUE(Eventually([&] { return subs_->DiscoverySubscribers() == 1; }))
        << script << " " << subs_->DiscoverySubscribers() << testing::PrintToString(c.Rest());
    done_.Offer(true);
    V data = Data(c.Rest());
    ASSERT_EQ(data.size(), 2u) << testing::PrintToString(data);
    EXPECT_NE(data[0].find(R"({"scanning":true})"), std::string::npos) << data[0];
    EXPECT_NE(data[1].find(R"({"scanning":false})"), std::string::npos) << data[1];
    ASSERT_TRUE(Eventually([&] { return subs_->DiscoverySubscribers() == 0; })) << script;
  }
}

TEST_F(SubscriptionsWsTest, AnInitWithoutTokenIsRefusedOverBothProtocols) {
  for (const char* script : {"transport_ws.js", "legacy_ws.js"}) {
    NodeClient c(caFile_, script, url_, "-", kDeviceSub, "");
    V lines = c.Rest();
    EXPECT_NE(std::find(lines.begin(), lines.end(), kRefusal), lines.end())
        << script << testing::PrintToString(lines);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "closed 1000 terminated"), lines.end())
        << script << testing::PrintToString(lines);
    EXPECT_TRUE(Data(lines).empty());
  }
  // A refused connection never gets as far as registering a subscriber.
  EXPECT_EQ(subs_->DeviceSubscribers(), 0u);
}

TEST_F(SubscriptionsWsTest, AConnectionWithoutInitIsClosedAfterTheInitTimeOut) {
  NodeClient c(caFile_, "legacy_ws.js", url_, "!", kDeviceSub, "");
  // The fixture's init timeout of 3 seconds runs out well before the client's own limit of 60, so
  // the server's close is the only line printed.
  EXPECT_EQ(c.Rest(), V{"closed 4408 Connection initialisation timeout"});
}

TEST_F(SubscriptionsWsTest, AStuckSubscriberIsDroppedWhileAnotherSeesEveryEvent) {
  const std::string release = (dir_ / "release").string();
  NodeClient stuck(caFile_, "legacy_ws.js", url_, Token(), kDeviceSub, "never",
                   "'stuck:" + release + "'");
  ASSERT_TRUE(stuck.ReadUntil("stuck"));
  // Creates the file that lets the stuck client go on, also when an ASSERT leaves the test early.
  // It is declared after stuck and so destroyed before it; the other way round, stuck's pclose
  // would wait for a client that nobody has released.
  struct Release {
    std::string file;
    ~Release() { std::ofstream(file) << ""; }
  } releaseAtEnd{release};
  ASSERT_TRUE(Eventually([&] { return subs_->DeviceSubscribers() == 1; }));
  NodeClient live(caFile_, "transport_ws.js", url_, Token(), kDeviceSub, "FFFFFFFFFFFF");
  ASSERT_TRUE(Eventually([&] { return subs_->DeviceSubscribers() == 2; }));
  // Until the stuck client's socket buffers and then its queue are full. Bursts stay below
  // the queue and the live client is read as it goes: it keeps up, the stuck one cannot.
  std::size_t published = 0, seen = 0;
  // How many events the socket buffers swallow depends on the system, so the loop runs until the
  // drop happens. The bound only keeps a server that never drops from looping forever; the check
  // after the loop then fails.
  while (subs_->DeviceSubscribers() == 2 && published < 200000) {
    V ids;
    // ids grows while it is filled, so the numbers run on without gaps: with 12 published, the
    // burst is 00000C to 000011. The end marker of all Fs lies outside this range.
    for (int i = 0; i < 6; ++i) ids.push_back(fmt::format("ACCC8E{:06X}", published + ids.size()));
    PutDevices(ids);
    published += ids.size();
    // The live client is read up to the last published event before the next burst, so no more
    // than six events wait in its queue of eight.
    while (seen < published) {
      auto l = live.Next();
      ASSERT_TRUE(l) << "the live client ended after " << seen << " events";
      if (l->find("\"data\"") == std::string::npos) continue;
      // Event number seen must carry exactly that number, which catches a lost, repeated or
      // reordered event at once.
      ASSERT_NE(l->find(fmt::format("\"ACCC8E{:06X}\"", seen)), std::string::npos)
          << seen << ": " << *l;
      ++seen;
    }
  }
  ASSERT_TRUE(Eventually([&] { return subs_->DeviceSubscribers() == 1; }))
      << "after " << published << " events";
  PutDevices({"FFFFFFFFFFFF"});
  // Rest includes the lines already read in the loop, so the count covers all published events
  // plus the marker.
  V data = Data(live.Rest());
  ASSERT_EQ(data.size(), published + 1);  // every event, the marker last
  EXPECT_NE(data.back().find("FFFFFFFFFFFF"), std::string::npos);
}

}  // namespace
}  // namespace devicemanagement
