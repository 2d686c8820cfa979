#include "metadataevents/metadata/metadata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "fmt/format.h"
#include "metadataevents/metadata/schedules.h"
#include "metadataevents/metadata/sender.h"
#include "metadataevents/topics/namespaces.h"
#include "testing/certs/certs.h"
#include "testing/eventually/eventually.h"
#include "testing/jwt/jwt.h"
#include "testing/simcloud/metadataevents.h"

namespace metadataevents::metadata {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Keeps log lines in memory as "LEVEL message" so that tests can search them. The sender's workers
// log from their own threads while a test reads, so each access to lines_ holds mu_.
class RecordingLogger final : public CustomLogger {
 public:
  void Debug(const std::string& m) override { Add("DEBUG", m); }
  void Info(const std::string& m) override { Add("INFO", m); }
  void Warn(const std::string& m) override { Add("WARN", m); }
  void Error(const std::string& m) override { Add("ERROR", m); }
  // Returns a copy, so a caller can walk the lines without the lock while workers go on logging.
  std::vector<std::string> Lines() const {
    std::lock_guard l(mu_);
    return lines_;
  }
  // The level must be the first word of the line: rfind from position 0 can match only at the
  // start. A line "WARN INFO x" therefore counts for "WARN" and not for "INFO". The part may stand
  // anywhere in the line.
  bool Has(const std::string& level, const std::string& part) const {
    for (const auto& l : Lines()) {
      if (l.rfind(level + " ", 0) == 0 && l.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  void Add(const char* level, const std::string& m) {
    std::lock_guard l(mu_);
    // Once the limit is reached, new lines are dropped and the old ones stay. A test that logs
    // more than this would no longer find its latest lines with Has.
    if (lines_.size() < 100000) lines_.push_back(std::string(level) + " " + m);
  }
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Site JWTs from the site's cloud key, as the service checks them.
class KeySigner final : public Signer {
 public:
  explicit KeySigner(std::string key_pem) : key_(std::move(key_pem)) {}
  // The site comes first in the arguments, but the key id puts the organisation first: site
  // "site_1" and organisation "org-1" give the kid "org-1_site_1".
  errors::Result<std::string> GenerateSignedToken(const std::string& siteID,
                                                  const std::string& orgID) override {
    ++calls;
    // The expiry is the start of the year 2100 in UTC, so no token runs out during a test.
    return testjwt::Mint("PS512", key_, {{"exp", 4102444800}},
                         {{"typ", "JWT"}, {"kid", orgID + "_" + siteID}});
  }
  // Atomic because the sender signs on a worker thread while the test thread reads the count.
  std::atomic<int> calls{0};

 private:
  std::string key_;
};

// One simulated service with a client, signer and configuration that fit it. Declare a sender or
// getter after its Cloud: it is then destroyed first, while the service it posts to still runs.
struct Cloud {
  certs::Issued site;
  std::unique_ptr<simcloud::MetadataEventService> service;
  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
  std::shared_ptr<KeySigner> signer;
  std::shared_ptr<Doer> doer;
  Config config;

  // Two separate trusts are set up here. The site's leaf certificate goes to the service and its
  // private key to the signer, so the service can check the site's tokens. The service's own CA
  // goes to the HTTP client, so the client accepts the service's TLS certificate.
  static Cloud Start() {
    Cloud c;
    auto ca = certs::NewCA({.common_name = "site CA"});
    c.site = *certs::NewLeaf(*ca, {.subject = {.common_name = "site"}}, certs::KeyType::kRSA2048);
    auto s = simcloud::MetadataEventService::Start(c.site.cert_pem);
    EXPECT_TRUE(s);
    c.service = std::move(*s);
    c.signer = std::make_shared<KeySigner>(c.site.key_pem);
    http::client::Options o;
    o.ca_pem = c.service->CACertPEM();
    o.connect_timeout = 5s;
    // No bound of the client's own: the library bounds its requests' answers itself.
    c.doer = std::make_shared<ClientDoer>(std::make_shared<http::client::Client>(o));
    // The order is URL, organisation, site. MaxAnswerBytes keeps its default of 1 MiB, on which
    // the "BIG" case of the schedules test depends.
    c.config = {c.service->BaseURL(), "org-1", "site_1"};
    return c;
  }
};

// A complete event apart from Key, which stays empty. Tests that change it work on their own copy,
// so the fixture is the same for each of them.
EventJSON RelayEvent() {
  EventJSON e;
  e.LocalAddress = "192.0.2.10:80";
  e.PropertyOperation = "Changed";
  e.UtcTimeStamp = "2026-12-27T10:00:00.000000Z";
  e.Topic = fmt::format("[{}]:Device/Trigger/Relay", topics::kOnvifTopicNamespace);
  e.Source = {{"RelayToken", "0"}};
  e.Data = {{"LogicalState", "active"}};
  return e;
}

// Compares the whole envelope as text, so the order of members, the spacing and the number format
// count as well as the values. A change that a JSON parser would not notice still fails here.
TEST(Envelope, ByteFixture) {
  // The seconds are 2026-12-27T10:00:00Z. With 120 ms added, the envelope's time ends in ".12Z":
  // trailing zeros of the fraction are left out.
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1798365600)) + 120ms;
  EventJSON e = RelayEvent();
  std::string got = createMetadataEvent("org-1", "ACCC8E012345", e, "relay",
                                        "0b4f2a9c-3d1e-4f5a-8b6c-7d8e9f0a1b2c", t);
  EXPECT_EQ(
      got,
      R"({"specversion":"1.0","type":"com.tarn.mes.event.relay","subject":"[http://www.onvif.org/ver10/topics]:Device/Trigger/Relay",)"
      R"("source":"metadata-events","time":"2026-12-27T10:00:00.12Z","id":"metadata-events-0b4f2a9c-3d1e-4f5a-8b6c-7d8e9f0a1b2c",)"
      R"("eventversion":"1","arn":"arn:organization:org-1::","datacontenttype":"application/json",)"
      R"("data":{"serial":"ACCC8E012345","eventData":{"localAddress":"192.0.2.10:80","propertyOperation":"Changed",)"
      R"("utcTimeStamp":"2026-12-27T10:00:00.000000Z","topic":"[http://www.onvif.org/ver10/topics]:Device/Trigger/Relay",)"
      R"("source":[{"name":"RelayToken","value":"0"}],"data":[{"name":"LogicalState","value":"active"}]}}})");

  // No full name, another key length, no Key items, no Source items.
  e.Source.clear();
  // The two optional members behave differently from Source when empty: propertyOperation and key
  // vanish from the JSON, while source stays as an empty list.
  e.PropertyOperation.clear();
  // The twelve-character key above was written as "serial"; the eight-character "device-7" must
  // appear as "deviceId" instead. With an empty full name, the type ends after "event" with no
  // trailing dot.
  auto j = nlohmann::json::parse(createMetadataEvent("o", "device-7", e, "", "x", t));
  EXPECT_EQ(j["type"], "com.tarn.mes.event");
  EXPECT_EQ(j["data"]["deviceId"], "device-7");
  EXPECT_FALSE(j["data"].contains("serial"));
  EXPECT_FALSE(j["data"]["eventData"].contains("key"));
  EXPECT_FALSE(j["data"]["eventData"].contains("propertyOperation"));
  EXPECT_EQ(j["data"]["eventData"]["source"], nlohmann::json::array());
  // With no fraction at all, the decimal point goes too.
  EXPECT_EQ(FormatRFC3339Nano(std::chrono::system_clock::time_point(std::chrono::seconds(0))),
            "1970-01-01T00:00:00Z");
}

// Each case lists the statuses the service gives first; after these it accepts. {503, 503}
// therefore means two failures and a third post that succeeds, while {200} is a failure after one
// post because only the expected success status counts.
TEST(Sender, AnswersTable) {
  struct Case {
    std::string name;
    std::vector<int> statuses;
    size_t posts;
    std::string failure;  // "" = sent
  } cases[] = {
      {"503, 503, 202", {503, 503}, 3, ""},
      {"500 three times",
       {500, 500, 500},
       3,
       "could not send event: failed to send event to backend after 3 attempts"},
      {"200 is no success",
       {200},
       1,
       "could not send event: failed to send event to backend, statusCode 200, body: simulated "
       "failure"},
      {"404 ends at once", {404}, 1, "statusCode 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service for each case, so that the request count starts at zero and no queued status
    // is left over from the case before.
    Cloud cloud = Cloud::Start();
    cloud.service->QueueStatuses(c.statuses);
    EventSender sender(cloud.logger, cloud.config, cloud.doer, cloud.signer, {.pause = 10ms});
    // Success here means only that the event was queued. The result of the post shows later, in
    // the service's events or in an INFO line.
    ASSERT_TRUE(sender.sendMetadataEvent({}, "ACCC8E012345", RelayEvent(), "relay"));
    ASSERT_TRUE(sender.WaitIdle(30s));
    auto reqs = cloud.service->Requests();
    ASSERT_EQ(reqs.size(), c.posts);
    // Sets count distinct values. For three posts there must be three correlation ids but one
    // token, so a retry gets a new id and reuses the signature already made.
    std::set<std::string> corr, tokens;
    for (const auto& r : reqs) {
      EXPECT_EQ(r.path, "/events");
      EXPECT_EQ(r.headers.at("user-agent"), "TARNMetadataService");
      EXPECT_EQ(r.headers.at("content-type"), "application/json");
      EXPECT_THAT(r.headers.at("x-tarn-correlation-id"),
                  ::testing::StartsWith("tarn-metadata-events-ACCC8E012345-"));
      corr.insert(r.headers.at("x-tarn-correlation-id"));
      tokens.insert(r.headers.at("x-tarn-qlx-site-jwt"));
      // The body holds the event's id and time, so equal bodies also show that a retry is the same
      // event and not a new one.
      EXPECT_EQ(r.body, reqs[0].body) << "the same envelope every attempt";
    }
    EXPECT_EQ(corr.size(), c.posts);
    EXPECT_EQ(tokens.size(), 1u);
    EXPECT_EQ(cloud.signer->calls.load(), 1);
    EXPECT_TRUE(cloud.service->Refusals().empty());
    if (c.failure.empty()) {
      ASSERT_EQ(cloud.service->Events().size(), 1u);
      EXPECT_EQ(cloud.service->Events()[0]["type"], "com.tarn.mes.event.relay");
      EXPECT_FALSE(cloud.logger->Has("INFO", "could not send event"));
    } else {
      // A failed send is logged at INFO. The later tests that expect no failure look for the same
      // text at the same level, so a change of level would make them pass without checking
      // anything.
      EXPECT_TRUE(cloud.logger->Has("INFO", c.failure))
          << ::testing::PrintToString(cloud.logger->Lines());
    }
  }
}

// A refused connection ends the event after one post, whereas the 5xx answers in the table above
// are tried three times.
TEST(Sender, RefusedConnectionIsOnePost) {
  auto logger = std::make_shared<RecordingLogger>();
  auto key = certs::GenerateKey(certs::KeyType::kRSA2048);
  auto signer = std::make_shared<KeySigner>(*key);
  auto doer = std::make_shared<ClientDoer>(std::make_shared<http::client::Client>());
  // Nothing is expected to listen on port 1 of the loopback address, so the connection is refused
  // at once and the test needs no timeout.
  EventSender sender(logger, {"http://127.0.0.1:1", "o", "s"}, doer, signer, {.pause = 10ms});
  ASSERT_TRUE(sender.sendMetadataEvent({}, "ACCC8E012345", RelayEvent(), ""));
  ASSERT_TRUE(sender.WaitIdle(30s));
  // There is no service to count requests, so posts are counted by the line the sender logs for
  // each one. The comparison adds 1 for a matching line and 0 for another.
  int posts = 0;
  for (const auto& l : logger->Lines())
    posts += l.find("Sending event to backend") != std::string::npos;
  EXPECT_EQ(posts, 1);
  EXPECT_TRUE(logger->Has("INFO", "could not send event: could not send request: "));
}

// Once no post has run for the idle time, the sender closes the client's kept connections:
// once per idle spell, again after the next post.
TEST(Sender, ClosesIdleConnectionsOncePostsStop) {
  // Accepts each post at once and counts the calls of CloseIdle, which come from a sender thread
  // and so need the lock.
  class Accepting final : public Doer {
   public:
    errors::Result<http::client::Response> Do(const http::client::Request&) override {
      http::client::Response r;
      r.status_code = 202;
      return r;
    }
    void CloseIdle() override {
      std::lock_guard l(mu);
      ++closes;
      cv.notify_all();
    }
    bool WaitCloses(int n) {
      std::unique_lock l(mu);
      // The predicate is tested before waiting, so a close that has already happened is not
      // missed. The result is false if the count is not reached within 20 seconds.
      return cv.wait_for(l, 20s, [&] { return closes >= n; });
    }
    std::mutex mu;
    std::condition_variable cv;
    int closes = 0;
  };
  auto logger = std::make_shared<RecordingLogger>();
  auto doer = std::make_shared<Accepting>();
  auto signer = std::make_shared<KeySigner>(*certs::GenerateKey(certs::KeyType::kRSA2048));
  // An idle time of 1 ms lets the idle spell end almost at once after each post.
  EventSender sender(logger, {"https://127.0.0.1:1", "o", "s"}, doer, signer, {.idle = 1ms});
  ASSERT_TRUE(sender.sendMetadataEvent({}, "ACCC8E012345", RelayEvent(), ""));
  // The first close must be seen before the second event is sent. Otherwise both posts could fall
  // into one busy spell, with a single close after them, and the wait for two would fail.
  ASSERT_TRUE(doer->WaitCloses(1));
  ASSERT_TRUE(sender.sendMetadataEvent({}, "ACCC8E012345", RelayEvent(), ""));
  ASSERT_TRUE(doer->WaitCloses(2));
  ASSERT_TRUE(sender.WaitIdle(20s));
  EXPECT_FALSE(logger->Has("INFO", "could not send event"));
}

// A quiet sender holds no thread; a burst starts at most the bound, and they end once idle.
TEST(Sender, WorkersStartWithEventsAndEndWhenIdle) {
  // Holds each post until Open is called. running is the number of posts inside Do now and most
  // the highest it has been, which shows how many workers ever posted at once.
  class Gate final : public Doer {
   public:
    errors::Result<http::client::Response> Do(const http::client::Request&) override {
      std::unique_lock l(mu);
      ++running;
      most = std::max(most, running);
      cv.notify_all();
      // Waiting releases mu, so further workers can enter and be counted while this one is held.
      cv.wait(l, [&] { return open; });
      --running;
      http::client::Response r;
      r.status_code = 202;
      return r;
    }
    void CloseIdle() override {}
    bool WaitRunning(int n) {
      std::unique_lock l(mu);
      return cv.wait_for(l, 20s, [&] { return running >= n; });
    }
    // The gate stays open afterwards, so the event sent at the end of the test passes straight
    // through.
    void Open() {
      std::lock_guard l(mu);
      open = true;
      cv.notify_all();
    }
    std::mutex mu;
    std::condition_variable cv;
    int running = 0, most = 0;
    bool open = false;
  };
  auto logger = std::make_shared<RecordingLogger>();
  auto doer = std::make_shared<Gate>();
  auto signer = std::make_shared<KeySigner>(*certs::GenerateKey(certs::KeyType::kRSA2048));
  EventSender sender(logger, {"https://127.0.0.1:1", "o", "s"}, doer, signer,
                     {.workers = 2, .idle = 1ms});
  // The sender has been built but has no event yet, so it must not have started a thread.
  EXPECT_EQ(sender.Workers(), 0u);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(sender.sendMetadataEvent({}, "ACCC8E012345", RelayEvent(), ""));
  }
  // Wait until both workers are held before reading the counts. Of five events two are then being
  // posted and three are queued; without the wait, the numbers would depend on how fast the
  // threads start.
  ASSERT_TRUE(doer->WaitRunning(2));
  EXPECT_EQ(sender.Workers(), 2u);
  EXPECT_EQ(sender.Queued(), 3u);
  doer->Open();
  ASSERT_TRUE(sender.WaitIdle(20s));
  // Five events were waiting for two workers, so the highest count must be exactly 2: a lower one
  // would mean no parallel posts, a higher one that the bound was passed.
  EXPECT_EQ(doer->most, 2);
  // WaitIdle covers the events, not the threads: a worker ends only after its idle time, a little
  // later. The count is therefore polled.
  EXPECT_TRUE(testing_support::Eventually([&] { return sender.Workers() == 0; }));
  // And a later event finds a worker again.
  ASSERT_TRUE(sender.sendMetadataEvent({}, "ACCC8E012345", RelayEvent(), ""));
  ASSERT_TRUE(sender.WaitIdle(20s));
  EXPECT_FALSE(logger->Has("INFO", "could not send event"));
}

// A service that holds the first post until opened, recording each post's token; a post
// whose stop has come is abandoned as a client would abandon it.
class HeldService final : public Doer {
 public:
  // The token is recorded before the wait, so WaitPosts can return while the post is still held.
  // The stop is looked at only after the wait, so one requested while the post was held is
  // noticed.
  errors::Result<http::client::Response> Do(const http::client::Request& req) override {
    std::unique_lock l(mu);
    tokens.push_back(req.header.Get(kSiteJWTHeader));
    cv.notify_all();
    cv.wait(l, [&] { return open; });
    if (req.stop.stop_requested()) {
      ++abandoned;
      return errors::Fail(http::client::ErrCanceled);
    }
    http::client::Response r;
    r.status_code = 202;
    return r;
  }
  // Counts posts that have begun, including those still held, and not those that have been
  // answered.
  bool WaitPosts(size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 20s, [&] { return tokens.size() >= n; });
  }
  void Open() {
    std::lock_guard l(mu);
    // One flag for all posts: after it is set, the posts that follow are recorded and answered
    // without waiting.
    open = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> tokens;
  int abandoned = 0;
  bool open = false;
};

// Tokens that expire: each names the generation current when it was made.
class GenerationSigner final : public Signer {
 public:
  errors::Result<std::string> GenerateSignedToken(const std::string&, const std::string&) override {
    return "token-" + std::to_string(generation.load());
  }
  // Atomic because the test raises it while a worker may be asking for a token.
  std::atomic<int> generation{1};
};

// Events that wait behind a slow post go out with a token taken when they are posted, not
// the one current when they were queued (it may have expired meanwhile).
TEST(Sender, TokenIsTakenWhenPosting) {
  auto logger = std::make_shared<RecordingLogger>();
  auto service = std::make_shared<HeldService>();
  auto signer = std::make_shared<GenerationSigner>();
  // A single worker makes the second and third events wait behind the first, which is the
  // situation under test.
  EventSender sender(logger, {"https://127.0.0.1:1", "o", "s"}, service, signer, {.workers = 1});
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(sender.sendMetadataEvent({}, "ACCC8E012345", RelayEvent(), ""));
  // The first post must already have its token when the generation changes; without this wait it
  // could carry "token-2" as well.
  ASSERT_TRUE(service->WaitPosts(1));
  signer->generation = 2;  // the first token has expired
  service->Open();
  ASSERT_TRUE(sender.WaitIdle(20s));
  // The first event was signed under generation 1. The other two were queued at that time too, yet
  // carry "token-2", which they could not if tokens were taken on queueing.
  EXPECT_EQ(service->tokens, (std::vector<std::string>{"token-1", "token-2", "token-2"}));
  EXPECT_FALSE(logger->Has("INFO", "could not send event"));
}

// A stream attempt that ends (the device's stream restarts) takes neither its queued events
// nor its post under way with it.
TEST(Sender, EventsOutliveTheirStreamAttempt) {
  auto logger = std::make_shared<RecordingLogger>();
  auto service = std::make_shared<HeldService>();
  auto signer = std::make_shared<GenerationSigner>();
  EventSender sender(logger, {"https://127.0.0.1:1", "o", "s"}, service, signer, {.workers = 1});
  // Each event comes from an attempt of its own, so that one can be stopped with its post under
  // way and the other while its event is still queued.
  std::stop_source first, second;
  ASSERT_TRUE(sender.sendMetadataEvent(first.get_token(), "ACCC8E012345", RelayEvent(), ""));
  ASSERT_TRUE(service->WaitPosts(1));
  ASSERT_TRUE(sender.sendMetadataEvent(second.get_token(), "ACCC8E012345", RelayEvent(), ""));
  // Both stops come before the service opens. If the sender passed the attempt's token on with the
  // request, the held post would see the stop on waking and be counted in abandoned.
  first.request_stop();
  second.request_stop();
  service->Open();
  ASSERT_TRUE(sender.WaitIdle(20s));
  EXPECT_EQ(service->tokens.size(), 2u);
  EXPECT_EQ(service->abandoned, 0);
  EXPECT_FALSE(logger->Has("INFO", "could not send event"));
}

// A service that takes posts and never answers ties up the workers, so nearly everything sent
// stays behind. The queue must then drop its oldest events rather than grow, and sendMetadataEvent
// must still return success without waiting.
TEST(Sender, SilentServiceKeepsMemoryBounded) {
  Cloud cloud = Cloud::Start();
  cloud.service->SetSilent(true);
  // One token for every event: signing 10,000 times would only slow the test.
  class FixedSigner final : public Signer {
   public:
    explicit FixedSigner(std::string t) : t_(std::move(t)) {}
    errors::Result<std::string> GenerateSignedToken(const std::string&,
                                                    const std::string&) override {
      return t_;
    }

   private:
    std::string t_;
  };
  auto fixed = std::make_shared<FixedSigner>(*cloud.signer->GenerateSignedToken("s", "o"));
  {
    // The sender has a scope of its own, so that its destructor runs while the posts are
    // unanswered and the service is still silent.
    EventSender sender(cloud.logger, cloud.config, cloud.doer, fixed, {.pause = 10ms});
    for (int i = 0; i < 10000; ++i)
      ASSERT_TRUE(sender.sendMetadataEvent({}, "ACCC8E012345", RelayEvent(), "relay"));
    EXPECT_LE(sender.Queued(), 1000u);
    // Of 10,000 events at most 1,000 are queued and at most 8 are held by workers, which leaves at
    // least 8,992 dropped.
    EXPECT_GE(sender.Dropped(), 10000u - 1000u - 8u);
    int warnings = 0;
    for (const auto& l : cloud.logger->Lines())
      warnings += l.find("dropped the oldest event") != std::string::npos;
    // With 8,992 to 9,000 drops, the first and those numbered 1,000 to 8,000 give nine warnings. A
    // tenth comes only if the 9,000th drop is reached, when the workers had taken nothing before
    // the queue filled.
    EXPECT_GE(warnings, 9);  // the first drop and every thousandth
    EXPECT_LE(warnings, 10);
    // Waits until all eight workers have a post at the service, so the destructor that follows
    // really has posts to abandon.
    ASSERT_TRUE(cloud.service->WaitFor([](const auto& s) { return s.Silenced() == 8; }, 30s));
  }  // the sender's end abandons the posts under way
  cloud.service->SetSilent(false);
}

// Tells apart three results of a fetch: a list, a final error, and a transient error. Only the 503
// answer and the refused connection may be reported as transient.
TEST(Schedules, FetchTable) {
  Cloud cloud = Cloud::Start();
  SchedulesGetter getter(cloud.logger, cloud.config, cloud.doer, cloud.signer);
  // The member names are written in mixed case on purpose: "Topic" and "PERIODS" must be found
  // just as "status" is.
  cloud.service->SetSchedules(
      "ACCC8E012345",
      R"({"schedules":[{"Topic":"relay","PERIODS":"","snoozedUntil":"","status":"enabled","videoSources":[0,1]}]})");
  cloud.service->SetSchedules("BAD", R"({"schedules":[)");
  cloud.service->SetSchedules("NULL", R"({"schedules":null})");
  // The padding alone is 2 MiB, twice the bound of 1,048,576 bytes, so the answer is refused for
  // its size although its JSON is valid.
  cloud.service->SetSchedules("BIG",
                              R"({"schedules":[],"pad":")" + std::string(2 << 20, 'x') + R"("})");
  struct Case {
    std::string name, key;
    std::vector<int> statuses;
    bool ok, transient;
    std::string error;
  } cases[] = {
      {"200", "ACCC8E012345", {}, true, false, ""},
      {"null list", "NULL", {}, true, false, ""},
      {"404",
       "UNKNOWN",
       {},
       false,
       false,
       "get schedules failed with status: 404 Not Found, corrID: "},
      {"503",
       "ACCC8E012345",
       {503},
       false,
       true,
       "failed to get schedules from backend, status: 503 Service Unavailable"},
      {"bad JSON", "BAD", {}, false, false, R"(failed to parse body: {"schedules":[, err: )"},
      {"answer over 1 MiB", "BIG", {}, false, false, "response body larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.service->QueueStatuses(c.statuses);
    // Starts as true, so that the cases expecting false show that the getter sets it and does not
    // just leave it alone.
    bool transient = true;
    auto r = getter.getDeviceSchedules({}, c.key, transient);
    EXPECT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(transient, c.transient);
    if (!c.ok) {
      EXPECT_THAT(r.error().Message(), HasSubstr(c.error));
    }
  }
  bool unused = false;
  auto ok = getter.getDeviceSchedules({}, "ACCC8E012345", unused);
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->schedules.size(), 1u);
  EXPECT_EQ(ok->schedules[0].Topic, "relay");
  EXPECT_EQ(ok->schedules[0].Status, "enabled");
  EXPECT_EQ(ok->schedules[0].VideoSources, (std::vector<int64_t>{0, 1}));
  // Requests are recorded in order, so the last one is the successful fetch just above and not one
  // of the table's failures.
  auto last = cloud.service->Requests().back();
  EXPECT_EQ(last.method, "GET");
  EXPECT_EQ(last.path, "/schedules/devices/ACCC8E012345");
  EXPECT_THAT(last.headers.at("x-tarn-correlation-id"), ::testing::MatchesRegex("[0-9a-f-]{36}"));
  EXPECT_TRUE(cloud.service->Refusals().empty());

  // A transport failure is transient.
  SchedulesGetter nowhere(cloud.logger, {"http://127.0.0.1:1", "o", "s"}, cloud.doer, cloud.signer);
  // Starts as false this time, the opposite of the table, so that true can only have come from the
  // getter.
  bool transient = false;
  EXPECT_FALSE(nowhere.getDeviceSchedules({}, "X", transient));
  EXPECT_TRUE(transient);
  EXPECT_TRUE(cloud.logger->Has("INFO", "Failed to get schedules from backend, err: "));
}

// A one-hour period on 2026-12-27 from 10:00 to 11:00 UTC, daily.
const char kDaily[] =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//"
    "EN\r\nBEGIN:VEVENT\r\nUID:a\r\nDTSTART:20261201T100000Z\r\n"
    "DTEND:20261201T110000Z\r\nRRULE:FREQ=DAILY\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
// One day at the start of 2026 with no repeat rule, so an entry with this calendar matches by
// topic but is not active at the December times used below.
const char kJanuary[] =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//"
    "EN\r\nBEGIN:VEVENT\r\nUID:b\r\nDTSTART:20260101T000000Z\r\n"
    "DTEND:20260102T000000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

// For well-formed literals only: the result is dereferenced without a check.
SystemTime At(const std::string& rfc3339) { return *ParseRFC3339(rfc3339); }

// With the defaults the entry is enabled, active daily from 10:00 to 11:00 UTC, open to any video
// source and not snoozed. A case then names only what differs.
DeviceSchedule S(std::string topic, std::string periods = kDaily, std::string status = "enabled",
                 std::vector<int64_t> sources = {}, std::string snoozed = "") {
  DeviceSchedule s;
  s.Topic = std::move(topic);
  s.Periods = std::move(periods);
  s.Status = std::move(status);
  s.VideoSources = std::move(sources);
  s.SnoozedUntil = std::move(snoozed);
  return s;
}

class FakeSink final : public EventSink {
 public:
  // Accepts each event and records what the filter passed on, so an empty list means the filter
  // dropped the event.
  errors::Status sendMetadataEvent(std::stop_token, const std::string& key, const EventJSON& e,
                                   const std::string& full) override {
    sent.push_back({key, e.Topic, full});
    return {};
  }
  struct Sent {
    std::string key, topic, full;
  };
  std::vector<Sent> sent;
};

// The clock stands at 10:30, inside the daily period, and events have that time unless a case
// gives another. An event is therefore sent unless the one property its case changes prevents it.
TEST(Filter, Table) {
  // The "Camera2" at the end gives video source 2, which the cases with source lists compare
  // against.
  const std::string kestrix =
      fmt::format("[{}]:Kelvora/Kestrix/Camera2", topics::kMakerTopicNamespace);
  const std::string other = fmt::format("[{}]:Device/Other/Camera2", topics::kOnvifTopicNamespace);
  const auto now = At("2026-12-27T10:30:00Z");
  // The value of "active" decides the full name: "1" leads to "kestrix.active" and "0" to
  // "kestrix.inactive", while the base name is "kestrix" for both.
  auto event = [&](std::string topic, std::string active,
                   std::string time = "2026-12-27T10:30:00Z") {
    EventJSON e;
    e.LocalAddress = "h";
    e.UtcTimeStamp = std::move(time);
    e.Topic = std::move(topic);
    e.Data = {{"active", std::move(active)}};
    return e;
  };
  // Two rules are easy to miss here. An entry outside its periods lets the next entry for the
  // topic be tried, but a snoozed one ends the search. And snoozing is judged by the clock, not
  // the event: at 10:30 a snooze until 10:40 also blocks an event stamped 10:50. The member full
  // is the name handed to the sink, empty where the topic has no nice name.
  struct Case {
    std::string name;
    std::vector<DeviceSchedule> schedules;
    EventJSON event;
    bool sent;
    std::string full;
  } cases[] = {
      {"base name passes active", {S("kestrix")}, event(kestrix, "1"), true, "kestrix.active"},
      {"base name passes inactive", {S("kestrix")}, event(kestrix, "0"), true, "kestrix.inactive"},
      {"full name active only: active",
       {S("kestrix.active")},
       event(kestrix, "1"),
       true,
       "kestrix.active"},
      {"full name active only: inactive", {S("kestrix.active")}, event(kestrix, "0"), false, ""},
      {"bracketed topic passes all", {S(kestrix)}, event(kestrix, "0"), true, "kestrix.inactive"},
      {"status capitalised is off",
       {S("kestrix", kDaily, "Enabled")},
       event(kestrix, "1"),
       false,
       ""},
      {"two entries: first misses, second covers",
       {S("kestrix", kJanuary), S("kestrix")},
       event(kestrix, "1"),
       true,
       "kestrix.active"},
      {"two entries: first snoozed decides",
       {S("kestrix", kJanuary, "enabled", {}, "2027-01-01T00:00:00Z"), S("kestrix")},
       event(kestrix, "1"),
       false,
       ""},
      {"snooze in the past",
       {S("kestrix", kDaily, "enabled", {}, "2026-12-27T10:00:00Z")},
       event(kestrix, "1"),
       true,
       "kestrix.active"},
      {"snooze in the future blocks later events",
       {S("kestrix", kDaily, "enabled", {}, "2026-12-27T10:40:00Z")},
       event(kestrix, "1", "2026-12-27T10:50:00Z"),
       false,
       ""},
      {"source 2 not in [0,1]",
       {S("kestrix", kDaily, "enabled", {0, 1})},
       event(kestrix, "1"),
       false,
       ""},
      {"source 2 in [2]",
       {S("kestrix", kDaily, "enabled", {2})},
       event(kestrix, "1"),
       true,
       "kestrix.active"},
      {"no source number: sources not compared",
       {S(fmt::format("[{}]:Device/Trigger/Relay", topics::kOnvifTopicNamespace), kDaily, "enabled",
          {0})},
       event(fmt::format("[{}]:Device/Trigger/Relay", topics::kOnvifTopicNamespace), "1"),
       true,
       "relay"},
      {"period start is outside",
       {S("kestrix")},
       event(kestrix, "1", "2026-12-27T10:00:00Z"),
       false,
       ""},
      {"one second after the start is inside",
       {S("kestrix")},
       event(kestrix, "1", "2026-12-27T10:00:01Z"),
       true,
       "kestrix.active"},
      {"period end is outside",
       {S("kestrix")},
       event(kestrix, "1", "2026-12-27T11:00:00Z"),
       false,
       ""},
      {"empty periods are never active", {S("kestrix", "")}, event(kestrix, "1"), false, ""},
      {"unknown topic by its topic", {S(other)}, event(other, "1"), true, ""},
      {"bad time falls back to now",
       {S("kestrix")},
       event(kestrix, "1", "yesterday"),
       true,
       "kestrix.active"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto logger = std::make_shared<RecordingLogger>();
    auto sink = std::make_shared<FakeSink>();
    // The clock is fixed, since both the snooze cases and the event with an unreadable time depend
    // on it.
    Filter f(logger, std::make_shared<topics::NiceNames>(), sink, [&] { return now; });
    DeviceSchedules list{c.schedules};
    f.postMetadataEvent({}, "ACCC8E012345", list, c.event);
    ASSERT_EQ(sink->sent.size(), c.sent ? 1u : 0u) << ::testing::PrintToString(logger->Lines());
    if (c.sent) {
      EXPECT_EQ(sink->sent[0].full, c.full);
      EXPECT_EQ(sink->sent[0].key, "ACCC8E012345");
    } else {
      // A drop leaves a DEBUG line, which distinguishes a decision not to send from an error,
      // logged at WARN.
      EXPECT_TRUE(logger->Has("DEBUG", "Device ACCC8E012345 is not subscribing to event topic"));
    }
  }
}

// The name in the warning shows which lookup failed. The first entry is for "kestrix" and fails on
// the base name. The second is for "kestrix.active", so the base name finds no entry and the error
// comes up under the full name.
TEST(Filter, MalformedSchedulesDropWithWarning) {
  const std::string kestrix =
      fmt::format("[{}]:Kelvora/Kestrix/Camera", topics::kMakerTopicNamespace);
  struct Case {
    std::string name;
    DeviceSchedule schedule;
    std::string warning;
  } cases[] = {
      {"bad snooze", S("kestrix", kDaily, "enabled", {}, "soon"),
       "Error checking if event is scheduled for base name, err: failed to parse snoozedUntil: "
       "soon"},
      {"bad calendar", S("kestrix.active", "BEGIN:VTODO\r\nEND:VTODO\r\n"),
       "Error checking if event is scheduled for full, err: failed to parse calendar"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto logger = std::make_shared<RecordingLogger>();
    auto sink = std::make_shared<FakeSink>();
    // The real clock does no harm here: the snooze time cannot be read, so it is never compared.
    Filter f(logger, std::make_shared<topics::NiceNames>(), sink);
    EventJSON e;
    e.UtcTimeStamp = "2026-12-27T10:30:00Z";
    e.Topic = kestrix;
    e.Data = {{"active", "1"}};
    f.postMetadataEvent({}, "ACCC8E012345", DeviceSchedules{{c.schedule}}, e);
    EXPECT_TRUE(sink->sent.empty());
    EXPECT_TRUE(logger->Has("WARN", c.warning)) << ::testing::PrintToString(logger->Lines());
  }
}

TEST(Schedules, CalendarsParsedOncePerText) {
  // Room for many entries, so that adding one does not push out another and the count rises by
  // exactly the number of new texts.
  SetCalendarCacheSize(4096);
  // Other tests in the same process may have filled the cache already, so only the difference is
  // checked.
  const size_t before = CalendarCacheEntries();
  // The extra line makes a text no other test uses. With plain kDaily the entry could exist
  // already and the count would not change.
  const std::string text = std::string(kDaily) + "X-UNIQUE:cache-test\r\n";
  // Two lists built separately with equal text, as two devices would have: the second must find
  // the calendar the first one put in the cache.
  DeviceSchedules a{{S("relay", text)}}, b{{S("relay", text)}};
  const auto t = At("2026-12-27T10:30:00Z");
  EXPECT_TRUE(*a.IsScheduled(t, "relay", -1, t));
  EXPECT_TRUE(*b.IsScheduled(t, "relay", -1, t));
  EXPECT_EQ(CalendarCacheEntries(), before + 1);
}

// The kept answer of a shared calendar agrees with a fresh expansion at every time, forward,
// backward and on the starts and ends of its periods.
TEST(Schedules, KeptAnswersAgreeWithFreshExpansion) {
  const std::string text = std::string(kDaily) + "X-UNIQUE:memo-test\r\n";
  DeviceSchedule kept = S("relay", text);
  // Two seconds before the period starts, so offset 2 is 10:00:00 and offset 3602 is 11:00:00.
  const auto base = At("2026-12-27T09:59:58Z");
  std::vector<int> offsets;
  for (int i = 0; i < 3700; i += 1) offsets.push_back(i);  // across 10:00 and 11:00
  // Backward in steps of seven seconds, since an answer kept for a later time must not be given
  // for an earlier one.
  for (int i = 3700; i >= 0; i -= 7) offsets.push_back(i);
  // Short jumps back and forth around both edges, where a kept answer goes stale within a second.
  for (int i : {1, 2, 3, 3602, 3601, 3600, 2, 5}) offsets.push_back(i);
  for (int off : offsets) {
    // Half seconds test the times between whole ones, such as 10:00:00.5 just after the start.
    for (auto frac : {std::chrono::milliseconds(0), std::chrono::milliseconds(500)}) {
      const auto t = base + std::chrono::seconds(off) + frac;
      // The first call goes through the kept calendar; the second parses the text anew and so has
      // no earlier answer to lean on.
      auto a = kept.isScheduled(t, true);
      auto b = kept.isScheduled(t, false);
      ASSERT_TRUE(a && b);
      ASSERT_EQ(*a, *b) << "offset " << off << " + " << frac.count() << " ms";
    }
  }
  // Agreement alone would not show that both are right, so the edges are also checked against
  // fixed answers: start and end are outside, one second after the start is inside.
  EXPECT_FALSE(*kept.isScheduled(At("2026-12-27T10:00:00Z")));
  EXPECT_TRUE(*kept.isScheduled(At("2026-12-27T10:00:01Z")));
  EXPECT_FALSE(*kept.isScheduled(At("2026-12-27T11:00:00Z")));
}

// The number is taken from the part after the last slash, directly behind "Camera" or "Device",
// and may be followed by more text. Without a slash, with the camera in an earlier part, or with
// more digits than are accepted, the result is -1.
TEST(Schedules, VideoSourceIndex) {
  EXPECT_EQ(parseVideoSourceIndex("[ns]:A/Camera12Profile1"), 12);
  EXPECT_EQ(parseVideoSourceIndex("[ns]:A/XDevice3"), 3);
  EXPECT_EQ(parseVideoSourceIndex("Camera1"), -1);
  EXPECT_EQ(parseVideoSourceIndex("[ns]:Camera1/Other"), -1);
  EXPECT_EQ(parseVideoSourceIndex("[ns]:A/Camera99999999999999999999999"), -1);
}

}  // namespace
}  // namespace metadataevents::metadata
