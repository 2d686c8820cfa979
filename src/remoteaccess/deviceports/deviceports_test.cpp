/*
 * Checks the store adapter against a real entity store, and the authenticated POST against a local
 * HTTP server. The store tests go through the DeviceSetupStore interface and then read the policy
 * or device back, using the policy's version to tell a write from a skipped one. The POST tests
 * vary the server's challenge and search the recorded requests for the secret, so they check what
 * reached the server as well as what the call returned.
 */
#include "remoteaccess/deviceports/deviceports.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>

#include "devices/handler.h"
#include "http/server.h"
#include "types/store_test.h"

namespace remoteaccess {
namespace {

// The set-up store over a real entity store, policy engine (not started) and inventory.
class DeviceSetupStoreTest : public types::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so without this check
    // the lines below would use a store that may not exist.
    if (HasFatalFailure()) return;
    devices::Dependencies deps;
    deps.eventSource = store_.get();
    inventory_ = std::make_shared<devices::Handler>(deps, devices::Settings{});
    engine_ = std::make_shared<policy::Handler>(*store_, policy::Options{});
    setup_ = NewDeviceSetupStore(*store_, engine_, inventory_);
    // The device must be in the store beforehand, as the engine refuses to add one that it cannot
    // find. Its name also serves to show later that a clear keeps the other fields.
    auto tx = store_->MustBegin(true);
    types::Device d;
    d.DeviceID = kDevice;
    d.IsPartOfSite = true;
    d.Name = "gate";
    d.IP = "127.0.0.9";
    d.PresentationURL = "http://127.0.0.9/";
    tx.MustPut(d);
    tx.MustCommit();
  }
  void TearDown() override {
    // The adapter shares ownership of the engine and the inventory, so it goes first; otherwise
    // the next two resets would not drop the fixture's last references.
    setup_.reset();
    engine_.reset();
    inventory_.reset();
  }
  // A missing policy reads as a default one, which lets the tests compare fields without a check
  // first.
  types::Policy Policy() { return engine_->Get(kDevicePolicyID).value_or(types::Policy{}); }

  static constexpr const char* kDevice = "ACCC8E0000D1";
  std::shared_ptr<devices::Handler> inventory_;
  std::shared_ptr<policy::Handler> engine_;
  std::shared_ptr<DeviceSetupStore> setup_;
};

TEST_F(DeviceSetupStoreTest, ThePolicyIsMadeOnceAndFollowsTheAutoupdateChoice) {
  EXPECT_FALSE(setup_->PolicyExists());
  setup_->CreatePolicy(NewDevicePolicy());
  ASSERT_TRUE(setup_->PolicyExists());
  const auto made = Policy();
  setup_->CreatePolicy(NewDevicePolicy());
  // An equal version shows that the second create was rolled back and did not write the same
  // content again.
  EXPECT_EQ(Policy().Version, made.Version);
  EXPECT_EQ(made.Hidden, true);

  // (autoupdate, Manual afterwards, whether the policy was written)
  const std::tuple<bool, bool, bool> steps[] = {
      {true, false, false}, {false, true, true}, {false, true, false}, {true, false, true}};
  // The steps build on each other. Manual starts false, so autoupdate true changes nothing; false
  // then sets Manual to true, a second false finds it set and writes nothing, and true turns it
  // back to false with a write.
  for (auto [autoupdate, manual, written] : steps) {
    SCOPED_TRACE(::testing::Message() << "autoupdate " << autoupdate);
    const auto before = Policy().Version;
    setup_->ApplyAutoupdate(autoupdate);
    EXPECT_EQ(Policy().Manual, manual);
    EXPECT_EQ(Policy().Version != before, written);
  }
}

TEST_F(DeviceSetupStoreTest, DevicesJoinOnceAndTheirStatusIsStoredAndCleared) {
  setup_->CreatePolicy(NewDevicePolicy());
  EXPECT_FALSE(setup_->DeviceInPolicy(kDevice));
  ASSERT_TRUE(setup_->AddDevice(kDevice));
  ASSERT_TRUE(setup_->AddDevice(kDevice));
  EXPECT_TRUE(setup_->DeviceInPolicy(kDevice));
  // Two successful adds leave one connection, so the second one took the early return.
  EXPECT_EQ(Policy().DeviceConnections->size(), 1u);
  // This ID has no device record, so the error comes from the engine and must pass through the
  // adapter unchanged.
  auto unknown = setup_->AddDevice("ACCC8E0000FF");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().Message().find("Device does not exist"), std::string::npos)
      << unknown.error().Message();

  types::DeviceRemoteAccessStatusAndConfig c;
  c.RemoteAccessID = "ra-1";
  c.Status = types::RemoteAccessStatus::kEnabledOnline;
  c.PubKey = "a2V5";
  ASSERT_TRUE(setup_->StoreRemoteAccess(kDevice, c));
  auto stored = setup_->GetDevice(kDevice);
  ASSERT_TRUE(stored && stored->RemoteAccessStatus);
  EXPECT_EQ(stored->RemoteAccessStatus->PubKey, "a2V5");

  // Cleared, the rest of the record kept; clearing again is no error.
  ASSERT_TRUE(setup_->ClearRemoteAccess(kDevice));
  ASSERT_TRUE(setup_->ClearRemoteAccess(kDevice));
  stored = setup_->GetDevice(kDevice);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->RemoteAccessStatus.has_value());
  EXPECT_EQ(stored->Name, "gate");
  // The clear is repeatable only for a known device; without a record the read fails and that
  // error is returned.
  EXPECT_FALSE(setup_->ClearRemoteAccess("ACCC8E0000FF"));

  ASSERT_TRUE(setup_->RemoveDevice(kDevice));
  EXPECT_FALSE(setup_->DeviceInPolicy(kDevice));
}

}  // namespace
}  // namespace remoteaccess

namespace remoteaccess {
namespace {

// Whatever answers at a device's address: it challenges as told (or not at all) and answers
// 200 to anything else, recording every request it gets.
class Answerer {
 public:
  explicit Answerer(std::string challenge) : challenge_(std::move(challenge)) {
    auto s = http::Server::Listen({}, [this](http::Request& r) {
      std::lock_guard l(mu_);
      // Recorded before the challenge is decided, so requests that get a 401 are in the list too.
      // Headers are left out, so the list can show a secret in a target or body but not in an
      // Authorization header.
      seen_.push_back(r.method + " " + r.target + " " + r.body);
      // Any Authorization value is accepted unchecked: the tests are about what the client is
      // willing to send, not about whether its digest is right.
      if (!challenge_.empty() && r.headers.Get("Authorization").empty()) {
        http::Response a = http::Response::Text(401, "unauthorized");
        a.headers.Set("WWW-Authenticate", challenge_);
        return a;
      }
      return http::Response::Json(200, "{}");
    });
    EXPECT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
  }
  // The request callback uses this object's mutex and list, so the server is shut down before the
  // members are destroyed.
  ~Answerer() { (void)server_->Shutdown(std::chrono::seconds(5)); }
  zemra::Device Device() const {
    return zemra::NewDevice(fmt::format("http://127.0.0.1:{}/", server_->Port()), "root",
                            "s3cret-pass", "ACCC8E000001");
  }
  std::vector<std::string> Seen() {
    std::lock_guard l(mu_);
    return seen_;
  }

 private:
  std::string challenge_;
  std::mutex mu_;
  std::vector<std::string> seen_;
  std::unique_ptr<http::Server> server_;
};

// The service account's password goes in a body only to a device that named its serial in a
// Digest challenge, never to a stand-in at its address.
TEST(PostToAuthenticatedDevice, SendsTheBodyOnlyAfterADigestChallengeNamingTheSerial) {
  struct Case {
    const char* name;
    std::string challenge;
    bool sent;
  };
  for (const auto& c : std::vector<Case>{
           {"never challenges", "", false},
           {"Basic naming the serial", R"(Basic realm="TARN_ACCC8E000001")", false},
           {"Digest naming another serial",
            R"(Digest realm="TARN_ACCC8E0000FF", nonce="n1", qop="auth")", false},
           {"Digest without a serial", R"(Digest realm="device", nonce="n1", qop="auth")", false},
           {"Digest naming the serial",
            R"(Digest realm="TARN_ACCC8E000001", nonce="n1", qop="auth")", true},
       }) {
    SCOPED_TRACE(c.name);
    Answerer a(c.challenge);
    auto r = PostToAuthenticatedDevice({}, std::chrono::seconds(10), a.Device(), kWebRTCConfigPath,
                                       R"({"password":"s3cret-pass"})");
    EXPECT_EQ(r.has_value(), c.sent) << (r ? *r : r.error().Message());
    // For the last case the probe must arrive without the body, get the 401, and be followed by
    // one POST with it, which makes the count 1. A client that sent the body with the probe as
    // well would give 2. In the refused cases the count stays 0.
    int bodies = 0;
    for (const auto& s : a.Seen())
      if (s.find("s3cret-pass") != std::string::npos) ++bodies;
    EXPECT_EQ(bodies, c.sent ? 1 : 0);
  }
  // An unknown serial sends nothing at all.
  Answerer a("");
  auto d = a.Device();
  // The missing serial is refused ahead of the probe, so the server must not see even that first
  // request.
  d.Serial.clear();
  EXPECT_FALSE(PostToAuthenticatedDevice({}, std::chrono::seconds(10), d, kWebRTCConfigPath, "x"));
  EXPECT_TRUE(a.Seen().empty());
}

}  // namespace
}  // namespace remoteaccess
