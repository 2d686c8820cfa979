/*
 * Runs the remote-access Handler against a real SQLite file and in-process clients, checking key
 * enrolment, the statuses written to the site record, and how the connection routine starts,
 * reconnects and stops. The fixture records each written status as a number, so the tests compare
 * whole histories and not just the last value. FakeClient registers inside Connect, which keeps
 * the call order exact. ThreadedClient reports from a thread of its own, so a wrong lock order or
 * two routines at once would show. The routine runs in the background, so tests poll with
 * Eventually before they compare its results.
 */
#include "remoteaccess/handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/base64/base64.h"
#include "testing/eventually/eventually.h"
#include "testing/logcapture/logcapture.h"
#include "testing/tempdir/tempdir.h"

namespace remoteaccess {
namespace {

// Registers at once on every Connect; the test may report the registration lost.
class FakeClient : public Client {
 public:
  // With a proxy handler, Connect also notes the proxy URL in force at that moment, or "direct"
  // when none is given; without one the entry is plain "connect".
  explicit FakeClient(std::shared_ptr<httpproxy::Handler> proxy = nullptr)
      : proxy_(std::move(proxy)) {}
  errors::Status Connect(const std::string& key, Callbacks cb) override {
    {
      std::lock_guard l(mu);
      keys.push_back(key);
      calls.push_back("connect" +
                      (proxy_ ? " " + proxy_->ProxyURLString().value_or("direct") : ""));
      // Kept so that a test can report a loss or a new registration later, even after Stop.
      last = cb;
    }
    // The callback takes the handler's lock, so it runs after mu is released; the two locks are
    // not nested here.
    cb.onConnected();
    return {};
  }
  void Disconnect() override {
    std::lock_guard l(mu);
    calls.push_back("disconnect");
    ++disconnects;
  }
  // Returns a copy, so a test can compare it while the routine goes on adding entries.
  std::vector<std::string> Calls() {
    std::lock_guard l(mu);
    return calls;
  }
  std::mutex mu;
  std::vector<std::string> keys, calls;
  Callbacks last;
  std::atomic<int> disconnects{0};
  std::shared_ptr<httpproxy::Handler> proxy_;
};

class MemorySetting : public httpproxy::Setting {
 public:
  std::string Proxy() override {
    std::lock_guard l(mu);
    return value;
  }
  errors::Status UpdateProxy(const std::string& text) override {
    std::lock_guard l(mu);
    // "NOT_SET" is the text that clears the proxy; it is stored as an empty string, so Proxy()
    // does not hand out the marker word.
    value = text == "NOT_SET" ? "" : text;
    return {};
  }
  std::mutex mu;
  std::string value;
};

class RemoteAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = *sql::DB::Open((dir_ / "r.sqlite3").string() + "?_journal_mode=WAL");
    auto tx = db_->MustBegin(true);
    ASSERT_TRUE(
        tx.Exec("CREATE TABLE bucket (key VARCHAR NOT NULL, value BLOB);"
                "CREATE UNIQUE INDEX bucket_key ON bucket (key);"));
    tx.MustCommit();
    // Runs on the test's thread and on the routine's, hence the lock. The dereference relies on
    // the handler setting RemoteAccessStatus in each partial record.
    handler_ = std::make_unique<Handler>(db_, [this](const types::Site& s) -> errors::Status {
      std::lock_guard l(mu_);
      written_.push_back(static_cast<int>(*s.RemoteAccessStatus));
      return {};
    });
  }
  // Reads in a transaction of its own, so it sees what the handler has committed and not a step
  // half done.
  bool Stored(const char* key) {
    auto tx = db_->MustBegin(false);
    return tx.GetValue(key).has_value();
  }
  std::vector<int> Written() {
    std::lock_guard l(mu_);
    return written_;
  }

  testing_support::TempDir dir_;
  std::shared_ptr<sql::DB> db_;
  std::mutex mu_;
  std::vector<int> written_;
  // Declared last and so destroyed first: its destructor stops the routine while the database, the
  // mutex and the list that the routine uses still exist.
  std::unique_ptr<Handler> handler_;
};

TEST_F(RemoteAccessTest, KeyIsEnrolledInTwoSteps) {
  EXPECT_EQ(handler_->Status(), types::RemoteAccessStatus::kDisabled);
  auto first = handler_->ProvisionNewKeys();
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  auto der = base64::Decode(*first);  // standard, padded base64 of a PKCS #1 key
  ASSERT_TRUE(der.has_value());
  // A PKCS #1 public key with a 2048-bit modulus takes about 270 bytes and one with 1024 bits
  // about 140, so the bound rules out short keys.
  EXPECT_GT(der->size(), 250u);
  auto second = handler_->ProvisionNewKeys();  // replaces the candidate
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*first, *second);
  EXPECT_EQ(handler_->Status(), types::RemoteAccessStatus::kDisabled);

  // A refused key must leave the candidate stored, or the right key could not be presented
  // afterwards.
  auto stale = handler_->EnableKey(*first);
  ASSERT_FALSE(stale.has_value());
  EXPECT_TRUE(errors::Is(stale.error(), ErrPublicKeyMismatch));
  EXPECT_TRUE(Stored(kPrivateKeyTemp));
  EXPECT_FALSE(Stored(kPrivateKey));

  ASSERT_TRUE(handler_->EnableKey(*second).has_value());
  EXPECT_FALSE(Stored(kPrivateKeyTemp));
  EXPECT_EQ(handler_->Status(), types::RemoteAccessStatus::kEnabledOffline);
  // One entry in all: making candidates and refusing the stale key write no status.
  EXPECT_EQ(Written(), std::vector<int>{1});

  // No candidate left to enable.
  auto again = handler_->EnableKey(*second);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(errors::Is(again.error(), ErrNoPrivateKey));

  ASSERT_TRUE(handler_->DisableKey().has_value());
  EXPECT_EQ(handler_->Status(), types::RemoteAccessStatus::kDisabled);
  EXPECT_EQ(Written(), (std::vector<int>{1, 0}));
}

TEST_F(RemoteAccessTest, StartWithoutClientOnlyRecordsTheStatus) {
  testing_support::LogCapture logs;
  handler_->Start();
  EXPECT_TRUE(logs.Contains(logger::LogLevel::kWarn, "webrtc client has to be set"));
  // No key is enabled, so Start writes 0; a single entry shows that no routine ran to write a
  // second one.
  EXPECT_EQ(Written(), std::vector<int>{0});
  handler_->Stop();
}

TEST_F(RemoteAccessTest, StartConnectsWithTheEnabledKey) {
  auto client = std::make_shared<FakeClient>();
  handler_->SetClient(client);
  auto pub = handler_->ProvisionNewKeys();
  ASSERT_TRUE(pub.has_value());
  ASSERT_TRUE(handler_->EnableKey(*pub).has_value());
  handler_->Start();
  testing_support::Eventually(
      [&] { return handler_->Status() == types::RemoteAccessStatus::kEnabledOnline; });
  EXPECT_EQ(handler_->Status(), types::RemoteAccessStatus::kEnabledOnline);
  {
    std::lock_guard l(client->mu);
    ASSERT_EQ(client->keys.size(), 1u);
    // The client is given the private key, so the public half is derived from it to show that it
    // belongs to the pair handed out.
    EXPECT_EQ(PublicKeyText(client->keys[0]).value_or(""), *pub);
  }
  handler_->Stop();
  EXPECT_EQ(client->disconnects.load(), 1);
  EXPECT_EQ(handler_->Status(), types::RemoteAccessStatus::kEnabledOffline);
  // Stop adds no entry: the record still ends in 2 although Status() has already gone back to
  // offline.
  EXPECT_EQ(Written(), (std::vector<int>{1, 1, 1, 2}));  // enable, start, routine, registered
}

TEST_F(RemoteAccessTest, ReconnectsOnProxyChangesAndReportsLostRegistrations) {
  httpproxy::EnvironmentProxy env(httpproxy::EnvironmentConfig{});
  auto proxy = httpproxy::Handler::New(std::make_shared<MemorySetting>(), {.environment = &env});
  // The proxy can be given only to the constructor, so the fixture's handler is replaced before
  // any key is made.
  handler_ = std::make_unique<Handler>(
      db_,
      [this](const types::Site& s) -> errors::Status {
        std::lock_guard l(mu_);
        written_.push_back(static_cast<int>(*s.RemoteAccessStatus));
        return {};
      },
      proxy);
  auto client = std::make_shared<FakeClient>(proxy);
  handler_->SetClient(client);
  auto pub = handler_->ProvisionNewKeys();
  ASSERT_TRUE(handler_->EnableKey(*pub));
  handler_->Start();
  ASSERT_TRUE(testing_support::Eventually(
      [&] { return handler_->Status() == types::RemoteAccessStatus::kEnabledOnline; }));

  // A lost registration is offline until the next one.
  client->last.onLost();
  // The callback ran on this thread and changed the status before it returned, so no polling is
  // needed.
  EXPECT_EQ(handler_->Status(), types::RemoteAccessStatus::kEnabledOffline);
  client->last.onConnected();
  EXPECT_EQ(handler_->Status(), types::RemoteAccessStatus::kEnabledOnline);

  ASSERT_TRUE(proxy->SetProxy("http://127.0.0.1:3128"));
  // Three calls are the first connect, then the disconnect and connect that the proxy change
  // causes; the URL in the last one shows that the new proxy was already in force.
  ASSERT_TRUE(testing_support::Eventually([&] { return client->Calls().size() == 3; }));
  EXPECT_EQ(client->Calls(), (std::vector<std::string>{"connect direct", "disconnect",
                                                       "connect http://127.0.0.1:3128"}));

  // Start again: the old routine has disconnected before the new one connects.
  handler_->Start();
  ASSERT_TRUE(testing_support::Eventually([&] { return client->Calls().size() == 5; }));
  EXPECT_EQ(client->Calls()[3], "disconnect");
  EXPECT_EQ(client->Calls()[4], "connect http://127.0.0.1:3128");
  handler_->Stop();
  // enable, start, routine, registered, lost, registered, routine, registered, start, routine,
  // registered
  EXPECT_EQ(Written(), (std::vector<int>{1, 1, 1, 2, 1, 2, 1, 2, 2, 1, 2}));
  // After Stop a late report changes nothing.
  client->last.onLost();
  EXPECT_EQ(Written().size(), 11u);
}

TEST_F(RemoteAccessTest, DisableKeyEndsTheConnectionAndWritesDisabled) {
  auto client = std::make_shared<FakeClient>();
  handler_->SetClient(client);
  auto pub = handler_->ProvisionNewKeys();
  ASSERT_TRUE(handler_->EnableKey(*pub));
  handler_->Start();
  ASSERT_TRUE(testing_support::Eventually(
      [&] { return handler_->Status() == types::RemoteAccessStatus::kEnabledOnline; }));
  ASSERT_TRUE(handler_->DisableKey());
  // DisableKey ends the connection by itself, with no Stop before it.
  EXPECT_EQ(client->disconnects.load(), 1);
  EXPECT_EQ(handler_->Status(), types::RemoteAccessStatus::kDisabled);
  EXPECT_EQ(Written().back(), 0);
  // Starting without an enabled key does not connect.
  handler_->Start();
  handler_->Stop();
  // The one key is from the first Start. Stop has joined the routine by now, so the list can be
  // read without the lock.
  EXPECT_EQ(client->keys.size(), 1u);
}

}  // namespace
}  // namespace remoteaccess

namespace remoteaccess {
namespace {

// Like the real client: the connection runs on a thread of its own, and Disconnect waits for
// it, including the lost-registration callback it makes on the way out.
class ThreadedClient : public Client {
 public:
  errors::Status Connect(const std::string&, Callbacks cb) override {
    std::lock_guard l(mu);
    if (conn.joinable()) ++overlaps;  // a routine connected before the last one left
    ++connects;
    // The thread owns its copy of the callbacks, so it can still report after Connect has
    // returned.
    conn = std::jthread([cb = std::move(cb)](std::stop_token st) {
      cb.onConnected();
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock l(m);
      // The predicate is never true and nothing notifies the variable: only the stop request made
      // when the thread is ended wakes this wait.
      cv.wait(l, st, [] { return false; });
      // Takes the handler's lock while Disconnect waits for this thread; a handler that held that
      // lock across Disconnect would hang here.
      cb.onLost();
    });
    return {};
  }
  void Disconnect() override {
    std::jthread t;
    {
      std::lock_guard l(mu);
      // Only the move happens under mu. The thread is stopped and joined when t goes out of scope,
      // after the lock is released; with no connection t is empty and nothing is waited for.
      t = std::move(conn);
    }
  }
  std::mutex mu;
  std::jthread conn;
  std::atomic<int> connects{0}, overlaps{0};
};

// Enable and disable requests, and onboarding's enable, may overlap: no two of them join
// the same routine, and a start beside a start never waits for a callback it blocks.
TEST_F(RemoteAccessTest, OverlappingStartsStopsAndDisablesNeitherCrashNorDeadlock) {
  auto client = std::make_shared<ThreadedClient>();
  handler_->SetClient(client);
  auto pub = handler_->ProvisionNewKeys();
  ASSERT_TRUE(handler_->EnableKey(*pub));
  std::atomic<bool> done{false};
  std::thread run([&] {
    std::vector<std::jthread> callers;
    for (int t = 0; t < 4; ++t)
      callers.emplace_back([&, t] {
        for (int i = 0; i < 40; ++i) {
          // About a third of the calls are stops, shifted by thread: in round 0 callers 0 and 3
          // stop while 1 and 2 start.
          if ((i + t) % 3 == 0)
            handler_->Stop();
          else
            handler_->Start();
          (void)handler_->Status();
        }
      });
    // Destroying the threads joins them, so done is set only after all the loops have ended.
    callers.clear();
    done = true;
  });
  // A deadlock shows as a test that never ends; ctest's time-out names it.
  run.join();
  ASSERT_TRUE(done);
  handler_->Start();
  ASSERT_TRUE(testing_support::Eventually(
      [&] { return handler_->Status() == types::RemoteAccessStatus::kEnabledOnline; }));
  // DisableKey and Stop compete for the same running routine; whichever comes first, the result
  // must be disabled.
  std::thread second([&] { ASSERT_TRUE(handler_->DisableKey()); });
  handler_->Stop();
  second.join();
  EXPECT_EQ(handler_->Status(), types::RemoteAccessStatus::kDisabled);
  std::lock_guard l(client->mu);
  EXPECT_FALSE(client->conn.joinable());
  EXPECT_GT(client->connects.load(), 1);
  // Zero means that each Connect found the previous connection already taken away by Disconnect.
  EXPECT_EQ(client->overlaps.load(), 0);
}

}  // namespace
}  // namespace remoteaccess
