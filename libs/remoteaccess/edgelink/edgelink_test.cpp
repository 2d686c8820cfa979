/*
 * Runs the edge link's handler between a recording signaling writer and loopback HTTP servers, so
 * each rule is seen as the cloud would see it: by the messages that come back. Msg builds a
 * request text, HandleMessage takes it, the local service answers over HTTP, and the answer lands
 * in FakeWriter, where the tests look it up by correlation ID. Requests run on other threads, so
 * FakeWriter and Local guard their state with a mutex and wake waiters through a condition
 * variable. Several tests shrink one Settings limit, so that few messages reach it and the
 * expected counts can be worked out by hand.
 */
#include "remoteaccess/edgelink/edgelink.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/base64/base64.h"
#include "http/server.h"
#include "remoteaccess/edgelink/impl.h"
#include "testing/certs/certs.h"
#include "testing/eventually/eventually.h"

namespace edgelink {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The signaling connection: what the handler writes.
class FakeWriter final : public signalingservice::SignalingServiceWriter {
 public:
  // Goes through WriteJSONText, so both ways of writing end up in the same list as compact text.
  errors::Status WriteJSON(const json& v) override { return WriteJSONText(v.dump()); }
  errors::Status WriteJSONText(std::string_view text) override {
    std::lock_guard l(mu_);
    texts_.emplace_back(text);
    // Await and WaitCount wait for different conditions, so every waiter is woken and checks its
    // own again.
    cv_.notify_all();
    return {};
  }
  // Returns the messages of corr in the order they were written, without waiting. An empty result
  // means only that nothing has been written for it so far.
  std::vector<json> Of(const std::string& corr) {
    std::lock_guard l(mu_);
    std::vector<json> out;
    for (const auto& t : texts_) {
      auto m = json::parse(t);
      if (m["correlationId"] == corr) out.push_back(m);
    }
    return out;
  }
  // Every message, parsed once, by correlation ID.
  std::map<std::string, std::vector<json>> ByCorrelation() {
    std::lock_guard l(mu_);
    std::map<std::string, std::vector<json>> out;
    for (const auto& t : texts_) {
      auto m = json::parse(t);
      // The key is copied out first; m is moved from only inside push_back.
      out[m["correlationId"].get<std::string>()].push_back(std::move(m));
    }
    return out;
  }
  std::size_t Count() {
    std::lock_guard l(mu_);
    return texts_.size();
  }
  // Every message of corr once its final one is in.
  std::vector<json> Await(const std::string& corr, std::chrono::milliseconds timeout = 20s) {
    // Searches the raw text instead of parsing it at each wake-up. The quotes around corr keep
    // "s1" from matching "s10", and the pattern for the final flag relies on the compact dump,
    // which puts no space after the colon. After the time-out it returns what is there, so callers
    // check the size.
    std::unique_lock l(mu_);
    cv_.wait_for(l, timeout, [&] {
      for (const auto& t : texts_)
        if (t.find("\"" + corr + "\"") != std::string::npos &&
            t.find("\"final\":true") != std::string::npos)
          return true;
      return false;
    });
    // Of locks the same non-recursive mutex, so it must be free before the call.
    l.unlock();
    return Of(corr);
  }
  // False when fewer than n messages, counted over all requests, are in by the time-out.
  bool WaitCount(std::size_t n, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return texts_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> texts_;
};

// A local service: "/size/N" answers N bytes, "/stall" answers once released, "/echo" the body.
class Local {
 public:
  explicit Local(std::optional<http::TLSConfig> tls = std::nullopt) {
    http::ServerOptions o;
    o.tls = std::move(tls);
    // More than the 16 requests the handler runs at once, so a count of 16 stalled requests shows
    // the handler's limit and not this server's.
    o.limits.worker_threads = 32;
    o.limits.max_queued_requests = 256;
    auto s = http::Server::Listen(std::move(o), [this](http::Request& r) { return Handle(r); });
    EXPECT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
  }
  // Handlers blocked in "/stall" return only once released, so Release comes before the shutdown.
  ~Local() {
    Release();
    (void)server_->Shutdown(5s);
  }
  std::string Base(const char* scheme = "http") const {
    return fmt::format("{}://127.0.0.1:{}", scheme, server_->Port());
  }
  // Lasting: released_ is not set back, so later "/stall" requests are answered at once.
  void Release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // The number of requests that have entered "/stall" so far; it does not go down when they leave.
  int Stalled() {
    std::lock_guard l(mu_);
    return stalled_;
  }
  // Counts requests of every path, so 0 shows that nothing reached the service.
  int Seen() {
    std::lock_guard l(mu_);
    return seen_;
  }

 private:
  http::Response Handle(http::Request& r) {
    {
      // The lock has its own scope because the "/stall" branch below locks mu_ again.
      std::lock_guard l(mu_);
      ++seen_;
    }
    if (r.path.starts_with("/size/")) {
      http::Response a;
      // "/size/" has six characters, so "/size/92160" leaves "92160" and the body is 92,160 bytes
      // long.
      a.body.assign(std::stoul(r.path.substr(6)), 'z');
      return a;
    }
    if (r.path == "/stall") {
      std::unique_lock l(mu_);
      ++stalled_;
      // The wait gives up mu_ while it blocks, so further requests can still be counted and can
      // stall beside this one.
      cv_.wait(l, [&] { return released_; });
      return http::Response::Text(200, "late");
    }
    http::Response a;
    a.body = r.body;
    return a;
  }
  std::unique_ptr<http::Server> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int stalled_ = 0;
  int seen_ = 0;
};

// Counts full reloads and keeps the identity of the last single-device reload. The counter is
// atomic so that it can be read while handler threads run.
class CountingUpdater final : public SchedulesUpdater {
 public:
  void UpdateAllSchedules() override { ++all; }
  errors::Status UpdateSchedules(const DeviceIdentity& d) override {
    last = d;
    return {};
  }
  std::atomic<int> all{0};
  DeviceIdentity last;
};

// Builds one request message; the defaults (seq 0, final) make it a complete single-message
// request. Method and headers are filled in for seq 0 only, so later chunks carry an empty method
// and no headers. Without an id the request ID comes from corr: Msg("a", ...) gives "r-a".
std::string Msg(const std::string& corr, const std::string& url,
                std::optional<std::string> payload = std::nullopt, int seq = 0, bool final = true,
                const std::string& id = "") {
  json m{{"type", "downlinkRequest"},
         {"url", url},
         {"method", seq == 0 ? "POST" : ""},
         {"headers", seq == 0 ? json{{"X-A", {"1"}}} : json::object()},
         {"payload", payload ? json(base64::Encode(*payload)) : json(nullptr)},
         {"seqNumber", seq},
         {"final", final},
         {"cloudSession", {{"requestId", id.empty() ? "r-" + corr : id}}},
         {"correlationId", corr}};
  return m.dump();
}

// Joins the decoded payloads in message order. Messages with a null payload, such as the one that
// closes a split answer, add nothing.
std::string Body(const std::vector<json>& ms) {
  std::string out;
  for (const auto& m : ms)
    if (m["deviceResponse"]["payload"].is_string())
      out += *base64::Decode(m["deviceResponse"]["payload"].get<std::string>());
  return out;
}

// A handler that is set up and connected to one local server, which plays both the site's API and
// the device-access service unless fenk names another address. The handler is the last member and
// so the first destroyed, while the writer and the updater it was given still exist.
struct Fixture {
  explicit Fixture(Settings s = {}, std::string fenk = "") {
    handler = std::make_unique<MessageHandler>(local.Base(), fenk.empty() ? local.Base() : fenk,
                                               updater, std::move(s));
    EXPECT_TRUE(handler->Setup(stop.get_token(), writer, "org", "target"));
  }
  // Stops first, then frees requests that wait in "/stall", and disconnects while the writer still
  // exists.
  ~Fixture() {
    stop.request_stop();
    local.Release();
    handler->OnDisconnect();
  }
  Local local;
  std::shared_ptr<CountingUpdater> updater = std::make_shared<CountingUpdater>();
  FakeWriter writer;
  std::stop_source stop;
  std::unique_ptr<MessageHandler> handler;
};

// Walks one handler through three connections. The first Setup reloads all schedules; after that
// only an absence longer than disconnected_limit does.
TEST(EdgeLink, SetUpOncePerConnectionAndReloadAllSchedulesAfterMoreThan15sAway) {
  auto updater = std::make_shared<CountingUpdater>();
  // Far from any real time, so that other handlers' disconnects do not count.
  auto clock = std::make_shared<std::chrono::system_clock::time_point>(
      std::chrono::system_clock::now() + 10000h);
  Settings s;
  s.now = [clock] { return *clock; };
  MessageHandler h("https://127.0.0.1:1", "", updater, s);
  FakeWriter w;
  std::stop_source stop;
  EXPECT_EQ(h.HandleMessage(Msg("c", "query")).second.error().Message(),
            "handler has not been setup");
  ASSERT_TRUE(h.Setup(stop.get_token(), w, "o", "t"));
  EXPECT_EQ(updater->all, 1);
  EXPECT_EQ(h.Setup(stop.get_token(), w, "o", "t").error().Message(),
            "edgelink message handler is already in use");
  // Other message types and broken JSON are left unclaimed without an error, so they do not count
  // as failures of this handler.
  for (const char* other :
       {R"({"type":"hello"})", R"({"type":"ping"})", R"({"type":"initSession"})", "{not json"}) {
    auto [handled, st] = h.HandleMessage(other);
    EXPECT_FALSE(handled) << other;
    EXPECT_TRUE(st) << other;
  }
  h.OnDisconnect();
  *clock += 10s;
  // 10 s away is within the limit of 15 s, so the count stays at 1.
  ASSERT_TRUE(h.Setup(stop.get_token(), w, "o", "t"));
  EXPECT_EQ(updater->all, 1);
  h.OnDisconnect();
  *clock += 20s;
  // 20 s away is over the limit, so this connection reloads a second time.
  ASSERT_TRUE(h.Setup(stop.get_token(), w, "o", "t"));
  EXPECT_EQ(updater->all, 2);
  h.OnDisconnect();
}

// An empty refusal marks a URL that must pass and be rewritten to sent; otherwise the call must
// fail with 403 and exactly that text.
TEST(EdgeLink, DevicePathsAreNormalisedAndMediaPathsRefused) {
  struct Case {
    std::string url, sent, refusal;
  };
  // In "a/./b/../c.cgi?x=../video.cgi" the dot goes and "b/.." cancels out, leaving "a/c.cgi"; the
  // query stays as it is, even though it names a stream. Leading slashes, plain or as %2f, are
  // dropped, so the result cannot begin with "//" and a host. Refusals quote the path as it was
  // sent, without the query: an encoded slash or dot is decoded for the check but not in the text.
  // "a/../../etc" climbs above the root, and "%zz" is no valid escape, so its refusal names no
  // path.
  for (const auto& c : std::vector<Case>{
           {"zemra/tarn-cgi/param.cgi?action=list", "tarn-cgi/param.cgi?action=list", ""},
           {"ZEMRA/tarn-cgi/param.cgi", "tarn-cgi/param.cgi", ""},
           {"zemra/a/./b/../c.cgi?x=../video.cgi", "a/c.cgi?x=../video.cgi", ""},
           {"zemra/a%20b/c.cgi", "a%20b/c.cgi", ""},
           {"zemra/", "", ""},
           {"zemra//127.0.0.9/x", "127.0.0.9/x", ""},
           {"zemra/%2f%2f127.0.0.9/x", "127.0.0.9/x", ""},
           {"zemra/a//b///c.cgi", "a/b/c.cgi", ""},
           {"zemra/a/b/", "a/b/", ""},
           {"zemra///", "", ""},
           {"zemra/tarn-cgi/video.cgi?x", "", "Request tarn-cgi/video.cgi is restricted"},
           {"zemra/tarn-cgi/media.amp?x=/y", "", "Request tarn-cgi/media.amp is restricted"},
           {"zemra/a/%2e%2e/video.cgi", "", "Request a/%2e%2e/video.cgi is restricted"},
           {"zemra/a%2fvideo.mjpg", "", "Request a%2fvideo.mjpg is restricted"},
           {"zemra/media.amp/x", "", "Request media.amp/x is restricted"},
           {"zemra/Video.CGI", "", "Request Video.CGI is restricted"},
           {"zemra/a/../../etc", "", "Request a/../../etc is restricted"},
           {"zemra/%zz", "", "Request is restricted"},
       }) {
    auto p = detail::DevicePath(c.url);
    if (c.refusal.empty()) {
      ASSERT_TRUE(p) << c.url << ": " << p.error().error.Message();
      EXPECT_EQ(*p, c.sent) << c.url;
    } else {
      ASSERT_FALSE(p) << c.url << " -> " << *p;
      EXPECT_EQ(p.error().status, 403) << c.url;
      EXPECT_EQ(p.error().error.Message(), c.refusal) << c.url;
    }
  }
}

TEST(EdgeLink, AnswersOf92160BytesOrMoreAreSplitWithAnEmptyFinalMessage) {
  Fixture f;
  for (std::size_t n :
       {std::size_t{0}, std::size_t{92159}, std::size_t{92160}, std::size_t{184321}}) {
    const std::string corr = "c" + std::to_string(n);
    ASSERT_TRUE(f.handler->HandleMessage(Msg(corr, "size/" + std::to_string(n))).second);
    auto ms = f.writer.Await(corr);
    // Below 92,160 bytes one message does; from there on come the full pieces, a rest if there is
    // one, and the closing message. 92,160 gives 1 + 0 + 1 = 2, and 184,321 gives 2 + 1 + 1 = 4.
    const std::size_t want = n < 92160 ? 1 : n / 92160 + (n % 92160 ? 1 : 0) + 1;
    ASSERT_EQ(ms.size(), want) << n;
    EXPECT_EQ(Body(ms), std::string(n, 'z'));
    EXPECT_EQ(ms[0]["deviceResponse"]["headers"]["X-Tarn-Remote-Access-Success"],
              json::array({"200"}));
    // Checks the empty answer only, whose payload must be "" and not null; for other sizes the
    // value is compared with itself.
    EXPECT_EQ(ms[0]["deviceResponse"]["payload"],
              n == 0 ? json("") : ms[0]["deviceResponse"]["payload"]);
    if (want > 1) EXPECT_TRUE(ms.back()["deviceResponse"]["payload"].is_null()) << n;
    for (std::size_t i = 0; i < ms.size(); ++i) {
      EXPECT_EQ(ms[i]["seqNumber"], i);
      EXPECT_EQ(ms[i]["final"], i + 1 == ms.size());
    }
  }
}

// skipResponse: nothing for an answer, also one too large to relay; a request that fails
// is still answered.
TEST(EdgeLink, ASkippedAnswerSendsNothingEvenWhenTooLargeButAFailureIsAnswered) {
  Settings s;
  s.workers = 1;  // in order: the last request's answer comes after the others are done
  // Nothing is expected to listen on port 1, so the "zemra/..." request fails to connect while the
  // other requests still reach the local server.
  Fixture f(s, "http://127.0.0.1:1");
  auto skipped = [](const std::string& corr, const std::string& url) {
    auto m = json::parse(Msg(corr, url));
    m["skipResponse"] = true;
    return m.dump();
  };
  // One byte more than kMaxAnswerBytes.
  ASSERT_TRUE(f.handler->HandleMessage(skipped("big", "size/10240001")).second);
  ASSERT_TRUE(f.handler->HandleMessage(skipped("small", "size/10")).second);
  ASSERT_TRUE(f.handler->HandleMessage(skipped("refused", "zemra/x.cgi")).second);
  ASSERT_TRUE(f.handler->HandleMessage(Msg("last", "size/1")).second);
  ASSERT_EQ(f.writer.Await("last").size(), 1u);
  EXPECT_EQ(f.writer.Of("big").size(), 0u);
  EXPECT_EQ(f.writer.Of("small").size(), 0u);
  auto refused = f.writer.Of("refused");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["deviceResponse"]["headers"]["X-Tarn-Remote-Access-Error"],
            json::array({"connection-refused"}));
}

// A header name from the cloud that is no token would write a request of its own on the
// kept-alive connection to the device-access service.
TEST(EdgeLink, AHeaderNameWithALineBreakIsRefusedUnsent) {
  Fixture f;
  auto m = json::parse(Msg("inject", "zemra/echo"));
  m["headers"]["X-D: 1\r\nContent-Length: 0\r\n\r\nGET /smuggled HTTP/1.1\r\nX-E"] = {"1"};
  ASSERT_TRUE(f.handler->HandleMessage(m.dump()).second);
  auto ms = f.writer.Await("inject");
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0]["deviceResponse"]["statusCode"], 502);
  EXPECT_EQ(ms[0]["deviceResponse"]["headers"]["X-Tarn-Remote-Access-Error"],
            json::array({"unexpected"}));
  // Neither the outer request nor the one hidden in the header name may arrive.
  EXPECT_EQ(f.local.Seen(), 0);
}

// Nothing releases "/stall" before the fixture ends, so the answer can come only from the time-out
// of 300 ms.
TEST(EdgeLink, ASingleRequestEndsAtItsTimeOut) {
  Settings s;
  s.request_timeout = 300ms;
  Fixture f(s);
  ASSERT_TRUE(f.handler->HandleMessage(Msg("slow", "stall")).second);
  auto ms = f.writer.Await("slow");
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0]["deviceResponse"]["statusCode"], 502);
  EXPECT_EQ(ms[0]["deviceResponse"]["headers"]["X-Tarn-Remote-Access-Error"],
            json::array({"request-timeout"}));
}

// 1,000 requests to a local service that does not answer: 16 run, 64 wait, the rest are told
// 503 at once; memory holds only those 80.
TEST(EdgeLink, AStalledServiceHoldsAtMostTheWorkersAndTheQueue) {
  Settings s;
  // Far beyond what the checks below take in any build (sanitizers included): the held
  // requests end only when the service answers.
  s.request_timeout = 1h;
  Fixture f(s);
  for (int i = 0; i < 1000; ++i)
    (void)f.handler->HandleMessage(Msg("s" + std::to_string(i), "stall"));
  // 16 running and 64 waiting make 80. None of them can end while the service stalls, so the count
  // is exact.
  EXPECT_EQ(f.handler->Snapshot().requests, 80u);
  // 1000 - 80 = 920 requests are refused, and each refusal is one message.
  ASSERT_TRUE(f.writer.WaitCount(920, 120s));
  int busy = 0;
  for (const auto& [corr, ms] : f.writer.ByCorrelation())
    if (ms.size() == 1 && ms[0]["deviceResponse"]["statusCode"] == 503) ++busy;
  EXPECT_EQ(busy, 920);
  EXPECT_EQ(f.writer.Count(), 920u) << "a held request ended before the service answered";
  // Only the running requests get as far as the service; the 64 waiting ones have not been sent.
  ASSERT_TRUE(testing_support::Eventually([&] { return f.local.Stalled() == 16; }, 120s));
  f.local.Release();
  // The released 80 bring the total from 920 to 1,000 messages.
  ASSERT_TRUE(f.writer.WaitCount(1000, 120s));
  // The last request came long after the queue was full, so this is a 503, which must carry a body
  // of its own.
  EXPECT_EQ(Body(f.writer.Of("s999")).empty(), false);
}

TEST(EdgeLink, ChunksWithoutChunkZeroAreRefusedOnceAndForgotten) {
  Fixture f;
  // The chunk limit is what ends this request: 128 chunks of 100 bytes are only 12,800 bytes, far
  // below the byte limit.
  for (int n = 1; n <= 10000; ++n)
    (void)f.handler->HandleMessage(Msg("gap", "", std::string(100, 'p'), n, n == 10000));
  auto ms = f.writer.Of("gap");
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0]["deviceResponse"]["statusCode"], 502);
  auto st = f.handler->Snapshot();
  // The refused request stays known without its chunks, so that its later chunks are recognised
  // and not answered again.
  EXPECT_EQ(st.sessions, 1u);
  EXPECT_EQ(st.held_chunks, 0u);
  EXPECT_EQ(st.held_bytes, 0u);

  // At most 64 requests are collected at once; the 65th is refused once.
  for (int i = 0; i < 64; ++i)
    (void)f.handler->HandleMessage(Msg("k" + std::to_string(i), "", "x", 1, false));
  (void)f.handler->HandleMessage(Msg("over", "", "x", 1, false));
  (void)f.handler->HandleMessage(Msg("over", "", "x", 2, false));
  // "over" sent two chunks but gets one answer. "k0" got none: the refused "gap" takes none of the
  // 64 places, and a newcomer beyond them does not push out an older request.
  EXPECT_EQ(f.writer.Of("over").size(), 1u);
  EXPECT_EQ(f.writer.Of("k0").size(), 0u);
}

// One budget for all chunked requests: a cloud that opens many and never completes them
// gets the oldest refused instead of each request's own cap times the number of requests.
TEST(EdgeLink, ChunkedRequestsShareOneBudgetAndTheOldestIsRefusedFirst) {
  Settings s;
  // Room for three pieces of 3,000 bytes (9,000) but not for a fourth (12,000).
  s.max_total_held_bytes = 10000;
  Fixture f(s);
  const std::string piece(3000, 'p');
  for (const char* id : {"a", "b", "c"})
    (void)f.handler->HandleMessage(Msg(id, "", piece, 1, false));
  EXPECT_EQ(f.handler->Snapshot().total_held_bytes, 9000u);
  EXPECT_EQ(f.writer.Count(), 0u);
  // A fourth does not fit: the oldest goes, answered once.
  (void)f.handler->HandleMessage(Msg("d", "", piece, 1, false));
  auto a = f.writer.Of("a");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["deviceResponse"]["statusCode"], 502);
  EXPECT_EQ(a[0]["cloudSession"]["requestId"], "r-a");
  // "a" gave back its 3,000 bytes before "d" took as many, so the total is again 9,000.
  EXPECT_EQ(f.handler->Snapshot().total_held_bytes, 9000u);
  // Each newcomer pushes out the oldest request still held: "e2" costs "b" its place, "e3" costs
  // "c", and so on. The newest, "e39", is therefore still unanswered at the end.
  for (int n = 2; n < 40; ++n) {
    (void)f.handler->HandleMessage(Msg("e" + std::to_string(n), "", piece, 1, false));
    EXPECT_LE(f.handler->Snapshot().total_held_bytes, 10000u);
  }
  EXPECT_EQ(f.writer.Of("b").size(), 1u);
  EXPECT_EQ(f.writer.Of("e39").size(), 0u);
  // A refused request stays refused: its later chunks hold nothing and get no second answer.
  (void)f.handler->HandleMessage(Msg("a", "", piece, 2, false));
  EXPECT_EQ(f.writer.Of("a").size(), 1u);
  EXPECT_LE(f.handler->Snapshot().total_held_bytes, 10000u);
  // A request that runs is not starved by others: it streams its body within the budget.
  std::string want;
  // 20 pieces of 2,000 bytes are 40,000, four times the budget, so the body gets through only if
  // pieces are sent on while later ones arrive.
  for (int n = 0; n < 20; ++n) {
    std::string p(2000, static_cast<char>('a' + n));
    want += p;
    (void)f.handler->HandleMessage(Msg("run", "echo", p, n, n == 19));
  }
  EXPECT_EQ(Body(f.writer.Await("run")), want);
}

TEST(EdgeLink, ChunksInOrderWaitForTheRunningRequestInsteadOfFillingMemory) {
  Settings s;
  // 200 chunks against a limit of 4: the sender has to be held back, since refusing the request
  // would lose the echo checked below.
  s.max_held_chunks = 4;
  Fixture f(s);
  std::string want;
  std::jthread sender([&] {
    for (int n = 0; n < 200; ++n) {
      // Neighbouring chunks have different letters, so a swapped or lost chunk changes the body.
      std::string p(1000, static_cast<char>('a' + n % 26));
      want += p;
      (void)f.handler->HandleMessage(Msg("seq", "echo", p, n, n == 199));
      EXPECT_LE(f.handler->Snapshot().held_chunks, 4u);
    }
  });
  // The sender thread writes want without a lock; joining it first makes reading want here sound.
  sender.join();
  auto ms = f.writer.Await("seq");
  EXPECT_EQ(Body(ms), want);
}

TEST(EdgeLink, TheSiteAPIIsReachedOnlyWithThePinnedCertificate) {
  auto ca = certs::NewCA({"Site CA", "", "", ""});
  ASSERT_TRUE(ca);
  certs::CertSpec spec;
  spec.subject.common_name = "site";
  spec.dns_names = {"site.example"};  // not the loopback address: no name check applies
  auto leaf = certs::NewLeaf(*ca, spec);
  auto other = certs::NewLeaf(*ca, spec);
  ASSERT_TRUE(leaf && other);
  Local api(http::TLSConfig{leaf->cert_pem, leaf->key_pem});
  // Only the server's own certificate passes. A second leaf from the same CA with the same names
  // is refused, and so is the CA's certificate: having signed the leaf does not make it the pinned
  // one.
  for (const auto& [pem, status] : std::vector<std::pair<std::string, int>>{
           {leaf->cert_pem, 200}, {other->cert_pem, 502}, {ca->cert_pem, 502}, {"", 502}}) {
    Settings s;
    s.api_certificate_pem = pem;
    MessageHandler h(api.Base("https"), "", nullptr, s);
    FakeWriter w;
    std::stop_source stop;
    ASSERT_TRUE(h.Setup(stop.get_token(), w, "o", "t"));
    (void)h.HandleMessage(Msg("tls", "echo", "hi"));
    auto ms = w.Await("tls");
    ASSERT_EQ(ms.size(), 1u);
    EXPECT_EQ(ms[0]["deviceResponse"]["statusCode"], status);
    // w is declared after h and is destroyed before it, so the handler is disconnected while the
    // writer still exists.
    h.OnDisconnect();
  }
}

}  // namespace
}  // namespace edgelink
