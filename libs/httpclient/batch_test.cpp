/*
 * Runs sweeps against loopback servers, most of which hold their answers until a test releases
 * them, so that the exchanges in flight, the end of one and the effect of a stop can be observed
 * at a known moment. FetchHeaders blocks the test's own thread, so releases and stops that must
 * come meanwhile are made from a helper thread, joined before the results are checked. Requests
 * are supplied and results gathered on the calling thread, hence without a lock. Failures are
 * compared with what Client::Do returns for the same request.
 */
#include "httpclient/batch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "fmt/format.h"
#include "http/server.h"
#include "httpclient/heldserver_test.h"
#include "testing/certs/certs.h"
#include "testing/threadcount/threadcount.h"

namespace http::client {
namespace {

using heldtest::HeldServer;
using ::testing::HasSubstr;
using ::testing::Not;

// Options of an address scan: a connection per exchange and no certificate check. The default
// time-out is long on purpose, so that an exchange which ends early was ended by what the test did
// and not by the clock.
Options Probe(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  Options o;
  o.keep_alive = false;
  o.verify_peer = false;
  o.timeout = timeout;
  // Room enough for the short header of Challenge, but not for the 20000-byte field that
  // FailuresAreTheOnesDoGives sends.
  o.max_response_header_bytes = 16384;
  return o;
}

// A challenge naming the path, with a body far longer than what follows it: only an
// exchange that stops at the header block ends well.
std::string Challenge(const std::string&, const std::string& target) {
  return fmt::format(
      "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"{}\"\r\n"
      "Content-Length: 1000000\r\n\r\npartial",
      target);
}

// Requests for /p/0 … /p/(n-1) of url, counting what is in flight as the caller sees it.
struct Feed {
  // Tests fill base and n by position, so these two stay first.
  std::string base;
  std::size_t n = 0;
  std::size_t given = 0, in_flight = 0, max_in_flight = 0;
  std::map<std::string, errors::Result<Response>> results;
  std::vector<std::thread::id> threads;  // of each call of next and done

  // The function returned here and the one from Done keep a pointer to this Feed, so it must stay
  // in place until FetchHeaders returns.
  NextRequest Next() {
    return [this]() -> std::optional<Request> {
      threads.push_back(std::this_thread::get_id());
      if (given == n) return std::nullopt;
      Request r;
      r.url = fmt::format("{}/p/{}", base, given++);
      // Counted when the request is handed over, before its transfer starts. FetchHeaders drops an
      // ended exchange from its own list before it calls done, and asks for more only after that,
      // so this peak cannot exceed the bound.
      max_in_flight = std::max(max_in_flight, ++in_flight);
      return r;
    };
  }
  HeadersDone Done() {
    return [this](std::size_t index, const Request& r, errors::Result<Response> resp) {
      threads.push_back(std::this_thread::get_id());
      // Exchanges may end in another order than they began; the index must still be the number
      // that next put into the path.
      EXPECT_EQ(r.url, fmt::format("{}/p/{}", base, index));
      --in_flight;
      // emplace keeps the first result of a path, so a second end for one request would not show
      // in the size of results; it shows in in_flight, which then does not come back to 0.
      results.emplace(r.url.substr(base.size()), std::move(resp));
    };
  }
};

TEST(FetchHeaders, RunsEveryExchangeOnTheCallingThreadWithinTheBound) {
  HeldServer srv(Challenge);
  ASSERT_TRUE(srv.ok());
  Client client(Probe());
  Feed feed{fmt::format("http://127.0.0.1:{}", srv.port()), 40};

  // Started before the count: the sampler that releases the answers.
  int threads_held = -1;
  std::thread sampler =
      srv.ReleaseOnceHeld(8, [&] { threads_held = testing_support::ProcessThreads(); });
  // The sampler is already part of this count. A thread per exchange would raise the later one by
  // up to eight; the literal address needs no resolver thread.
  const int threads_before = testing_support::ProcessThreads();
  FetchHeaders(client, 8, feed.Next(), feed.Done());
  sampler.join();

  // Still -1 if the sample was never taken, which the comparison below would let through.
  ASSERT_GT(threads_held, 0);
  EXPECT_LE(threads_held, threads_before);  // threads of earlier tests may have ended since
  EXPECT_EQ(srv.MaxHeld(), 8u);
  EXPECT_EQ(feed.max_in_flight, 8u);
  EXPECT_EQ(feed.in_flight, 0u);
  for (auto id : feed.threads) EXPECT_EQ(id, std::this_thread::get_id());
  ASSERT_EQ(feed.results.size(), 40u);
  for (const auto& [path, resp] : feed.results) {
    ASSERT_TRUE(resp) << path << ": " << resp.error().Message();
    EXPECT_EQ(resp->status_code, 401);
    EXPECT_EQ(resp->status, "401 Unauthorized");
    EXPECT_EQ(resp->header.Get("WWW-Authenticate"), fmt::format("Digest realm=\"{}\"", path));
    // The server did send "partial" after the header block. The header callback stops the transfer
    // at the blank line, and Finish takes that abort as success because headers_complete is set.
    EXPECT_EQ(resp->body, "");
  }
  EXPECT_EQ(srv.Answered(), 40u);
}

// Answers released one at a time: each end starts exactly one more exchange.
TEST(FetchHeaders, StartsTheNextExchangeAsOneEnds) {
  HeldServer srv(Challenge);
  ASSERT_TRUE(srv.ok());
  Client client(Probe());
  Feed feed{fmt::format("http://127.0.0.1:{}", srv.port()), 12};
  std::thread releaser([&] {
    for (std::size_t answered = 0; answered < 12; ++answered) {
      // Three while there are requests left to fill the gap, then fewer: after 9 answers min(3, 3)
      // = 3, after 10 it is 2, after 11 it is 1.
      const std::size_t expect_held = std::min<std::size_t>(3, 12 - answered);
      // Leaving the loop still reaches ReleaseAll, so the remaining exchanges can end and
      // FetchHeaders returns to the join.
      if (!srv.WaitFor([&](HeldServer& s) { return s.Held() == expect_held; })) break;
      srv.Release(1);
      // Without this wait the next round could take the held count from before the release for the
      // new one.
      srv.WaitFor([&](HeldServer& s) { return s.Answered() == answered + 1; });
    }
    srv.ReleaseAll();
  });
  FetchHeaders(client, 3, feed.Next(), feed.Done());
  releaser.join();
  EXPECT_EQ(srv.MaxHeld(), 3u);
  EXPECT_EQ(feed.max_in_flight, 3u);
  EXPECT_EQ(feed.results.size(), 12u);
}

TEST(FetchHeaders, AStopEndsEveryExchangeAtOnce) {
  HeldServer srv(Challenge);  // never answers
  ASSERT_TRUE(srv.ok());
  for (const bool client_stop : {false, true}) {
    SCOPED_TRACE(client_stop ? "the client's stop" : "the call's stop");
    std::stop_source stop;
    Options o = Probe();
    // The client keeps its own copy of the options, so the token has to be in them before it is
    // built.
    if (client_stop) o.stop = stop.get_token();
    Client client(o);
    Feed feed{fmt::format("http://127.0.0.1:{}", srv.port()), 50};
    // One server serves both rounds, so drops are counted from the start of this round.
    const std::size_t dropped = srv.Dropped();
    std::thread stopper([&] {
      // Stopping only once all five are held makes the count of requests given exact: the bound is
      // full, so next is not called again before the stop.
      srv.WaitFor([&](HeldServer& s) { return s.Held() == 5; });
      stop.request_stop();
    });
    FetchHeaders(client, 5, feed.Next(), feed.Done(),
                 client_stop ? std::stop_token{} : stop.get_token());
    stopper.join();
    EXPECT_EQ(feed.given, 5u);  // no more started
    ASSERT_EQ(feed.results.size(), 5u);
    for (const auto& [path, resp] : feed.results) {
      ASSERT_FALSE(resp) << path;
      // The exchanges left when the loop stops are finished without a curl code, which is what
      // turns them into ErrCanceled.
      EXPECT_TRUE(resp.error().Is(ErrCanceled)) << resp.error().Message();
    }
    // Every connection closed, none answered.
    EXPECT_TRUE(
        srv.WaitFor([&](HeldServer& s) { return s.Dropped() == dropped + 5 && s.Held() == 0; }));
    EXPECT_EQ(srv.Answered(), 0u);
  }
}

// A request's own stop ends that exchange only; the next one starts in its place.
TEST(FetchHeaders, ARequestsStopEndsThatExchange) {
  HeldServer srv(Challenge);
  ASSERT_TRUE(srv.ok());
  Client client(Probe());
  std::stop_source first;
  const std::string base = fmt::format("http://127.0.0.1:{}", srv.port());
  int given = 0;
  std::map<std::string, errors::Result<Response>> results;
  std::thread driver([&] {
    srv.WaitFor([](HeldServer& s) { return s.Held() == 2; });
    first.request_stop();
    // One dropped and two held means that /p/2 took the place of /p/0 while /p/1 was still
    // waiting, before any answer was released.
    srv.WaitFor([](HeldServer& s) { return s.Dropped() == 1 && s.Held() == 2; });
    srv.ReleaseAll();
  });
  FetchHeaders(
      client, 2,
      [&]() -> std::optional<Request> {
        if (given == 3) return std::nullopt;
        Request r;
        r.url = fmt::format("{}/p/{}", base, given);
        // Only the first request carries the token; the increment sits in the condition so that it
        // runs for each request.
        if (given++ == 0) r.stop = first.get_token();
        return r;
      },
      [&](std::size_t, const Request& r, errors::Result<Response> resp) {
        results.emplace(r.url.substr(base.size()), std::move(resp));
      });
  driver.join();
  ASSERT_EQ(results.size(), 3u);
  ASSERT_FALSE(results.at("/p/0"));
  EXPECT_TRUE(results.at("/p/0").error().Is(ErrCanceled));
  EXPECT_TRUE(results.at("/p/1"));
  EXPECT_TRUE(results.at("/p/2"));
}

// Each exchange ends as Client::Do ends it with the same options.
TEST(FetchHeaders, FailuresAreTheOnesDoGives) {
  // Never released, so its exchange can end only by the time-out and the text of the answer does
  // not matter.
  HeldServer held([](const std::string&, const std::string&) { return std::string(); });
  HeldServer big([](const std::string&, const std::string&) {
    return "HTTP/1.1 401 Unauthorized\r\nX-Big: " + std::string(20000, 'x') + "\r\n\r\n";
  });
  ASSERT_TRUE(held.ok() && big.ok());
  big.ReleaseAll();
  // Port 1: no test listens there (a port freed by a server of its own could be taken at once
  // by a server of a test beside it).
  const int refused_port = 1;
  // 300 ms bounds the whole exchange, so it has to leave the other two enough time to fail in
  // their own way.
  Client client(Probe(std::chrono::milliseconds(300)));
  const std::vector<std::string> urls = {
      fmt::format("http://127.0.0.1:{}/timeout", held.port()),
      fmt::format("http://127.0.0.1:{}/big?pwd=secret", big.port()),
      fmt::format("http://127.0.0.1:{}/refused", refused_port),
  };
  std::size_t next = 0;
  std::map<std::string, errors::Result<Response>> got;
  FetchHeaders(
      client, urls.size(),
      [&]() -> std::optional<Request> {
        if (next == urls.size()) return std::nullopt;
        Request r;
        r.url = urls[next++];
        return r;
      },
      [&](std::size_t, const Request& r, errors::Result<Response> resp) {
        got.emplace(r.url, std::move(resp));
      });
  ASSERT_EQ(got.size(), urls.size());
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    Request r;
    r.url = url;
    // The same request again, alone and after the sweep; the kinds of error are compared first,
    // then the texts.
    auto direct = client.Do(r);
    const auto& batch = got.at(url);
    ASSERT_FALSE(direct);
    ASSERT_FALSE(batch);
    EXPECT_EQ(batch.error().Is(ErrTimeout), direct.error().Is(ErrTimeout));
    EXPECT_EQ(batch.error().Is(ErrConnectionRefused), direct.error().Is(ErrConnectionRefused));
    EXPECT_THAT(batch.error().Message(), Not(HasSubstr("secret")));
    // curl's time-out text names the milliseconds elapsed, which differ from run to run.
    if (!direct.error().Is(ErrTimeout)) {
      EXPECT_EQ(batch.error().Message(), direct.error().Message());
    }
  }
  EXPECT_TRUE(got.at(urls[0]).error().Is(ErrTimeout));
  EXPECT_THAT(got.at(urls[1]).error().Message(),
              HasSubstr("server response headers exceeded the size limit"));
  EXPECT_TRUE(got.at(urls[2]).error().Is(ErrConnectionRefused));
}

// The response header time-out, which curl's own timers do not know of.
TEST(FetchHeaders, ResponseHeaderTimeout) {
  HeldServer held(Challenge);  // never answers
  ASSERT_TRUE(held.ok());
  // With 60 seconds for the whole exchange, only the 200 ms header limit can end it this early.
  Options o = Probe(std::chrono::seconds(60));
  o.response_header_timeout = std::chrono::milliseconds(200);
  Client client(o);
  Feed feed{fmt::format("http://127.0.0.1:{}", held.port()), 2};
  // The loop waits at most 100 ms at a time when a header limit is set, so it notices the passed
  // limit soon after 200 ms although no socket event comes.
  FetchHeaders(client, 2, feed.Next(), feed.Done());
  Request r;
  r.url = feed.base + "/p/0";
  auto direct = client.Do(r);
  ASSERT_FALSE(direct);
  ASSERT_EQ(feed.results.size(), 2u);
  for (const auto& [path, resp] : feed.results) {
    ASSERT_FALSE(resp) << path;
    EXPECT_TRUE(resp.error().Is(ErrTimeout)) << resp.error().Message();
    EXPECT_EQ(resp.error().Message(),
              fmt::format("Get \"{}{}\": timeout awaiting response headers", feed.base, path));
  }
  EXPECT_EQ(direct.error().Message(),
            fmt::format("Get \"{}/p/0\": timeout awaiting response headers", feed.base));
}

// HTTPS without verification, as the device clients use it.
TEST(FetchHeaders, HTTPSWithoutVerification) {
  auto ca = certs::NewCA({"Test CA", "", "", ""});
  ASSERT_TRUE(ca);
  certs::CertSpec spec;
  // The client is not given the CA, and this name is not the address it connects to; with
  // verify_peer off neither may matter.
  spec.subject.common_name = "device";
  auto leaf = certs::NewLeaf(*ca, spec);
  ASSERT_TRUE(leaf);
  http::ServerOptions so;
  so.tls = http::TLSConfig{};
  so.tls->certificate_pem = leaf->cert_pem;
  so.tls->private_key_pem = leaf->key_pem;
  auto srv = http::Server::Listen(so, [](http::Request&) {
    auto r = http::Response::Text(401, "");
    r.headers.Set("WWW-Authenticate", "Basic realm=\"TARN_ACCC8E000001\"");
    return r;
  });
  ASSERT_TRUE(srv) << srv.error().Message();
  Client client(Probe(std::chrono::seconds(20)));
  bool asked = false;
  // Optional, so that a done that was never called can be told from one that brought an error.
  std::optional<errors::Result<Response>> got;
  FetchHeaders(
      client, 4,
      [&]() -> std::optional<Request> {
        if (asked) return std::nullopt;
        asked = true;
        Request r;
        r.url = fmt::format("https://127.0.0.1:{}/x", (*srv)->Port());
        return r;
      },
      [&](std::size_t, const Request&, errors::Result<Response> resp) { got = std::move(resp); });
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got) << got->error().Message();
  EXPECT_EQ((*got)->status_code, 401);
  EXPECT_EQ((*got)->header.Get("WWW-Authenticate"), "Basic realm=\"TARN_ACCC8E000001\"");
}

}  // namespace
}  // namespace http::client
