/*
 * Runs the HTTP client against small scripted servers on the local machine and checks both ends of
 * each exchange: the result or error that Do returns, and the request as the server recorded it.
 * Most tests start a RawServer whose handler returns the raw reply text, build a Client from
 * options, call Do, and then read Requests() or Connections(). Do blocks the calling thread while
 * the handler runs on another, so state that a handler captures by reference is declared before
 * its server and outlives it. Tests of reused connections turn keep_alive on; the others start
 * from Direct(), where each exchange has its own connection.
 */
#include "httpclient/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <latch>
#include <thread>

#include "fmt/format.h"
#include "httpclient/rawserver_test.h"
#include "httpclient/url.h"

namespace http::client {
namespace {

using http::client::rawtest::RawServer;
using http::client::rawtest::Reply;
using ::testing::HasSubstr;
using ::testing::Not;

// With keep_alive off, Connections() grows by one per exchange. The 20-second limit turns a hang
// into a failed test.
Options Direct() {
  Options o;
  o.keep_alive = false;
  o.timeout = std::chrono::seconds(20);
  return o;
}

TEST(ClientTest, GetSendsOnlyWhatWasAskedAndIgnoresProxyEnvironment) {
  RawServer srv(
      [](const auto&) { return Reply(404, "Not Found", "nope", "X-Multi: a\r\nx-multi: b\r\n"); });
  // A proxy that does not exist: the request only arrives when the environment is ignored.
  setenv("http_proxy", "http://127.0.0.1:1", 1);
  // curl reads this variable only in lower case; the upper-case spelling covers a reader that
  // accepts either.
  setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  Client client(Direct());
  Request req;
  // curl by default resolves dot segments, which would turn this path into /b, so the target
  // checked below shows that this step is switched off.
  req.url = srv.URL("/a/../b?x=1&y=%20");
  // In curl's header list a name followed by a colon and nothing else removes the field, so an
  // empty value needs its own form to reach the server.
  req.header.Set("X-Empty", "");
  req.header.Set("tarn-orig-sw", "true");
  auto resp = client.Do(req);
  // Cleared before the first ASSERT, which returns from the test on failure and would leave the
  // variables set for later tests in this process.
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status_code, 404);
  EXPECT_EQ(resp->status, "404 Not Found");
  EXPECT_EQ(resp->body, "nope");
  // The reply spells the name in two ways and the lookup uses a third: names match without regard
  // to case, and the values keep their order of arrival.
  EXPECT_EQ(resp->header.Values("X-MULTI"), (std::vector<std::string>{"a", "b"}));

  auto got = srv.Requests().at(0);
  EXPECT_EQ(got.method, "GET");
  EXPECT_EQ(got.target, "/a/../b?x=1&y=%20");  // path sent as written
  // A field that is present but empty compares equal to ""; an absent one, as with the three
  // below, tests false.
  EXPECT_EQ(got.Header("X-Empty"), "");
  EXPECT_EQ(got.Header("Tarn-Orig-Sw"), "true");
  EXPECT_EQ(got.Header("Connection"), "close");
  EXPECT_FALSE(got.Header("Expect"));
  // curl adds an Accept field of its own unless told not to.
  EXPECT_FALSE(got.Header("Accept"));
  EXPECT_FALSE(got.Header("Content-Length"));
}

// A kept-alive connection that the server closes after reading a request, without answering:
// the exchange fails and the request is not sent a second time on a new connection.
TEST(ClientTest, RequestDroppedOnReusedConnectionIsNotSentAgain) {
  // The counter belongs to the server, not to a connection: request 1 is answered, and each later
  // one gets an empty reply, which closes the connection unanswered.
  RawServer srv(
      [n = 0](const auto&) mutable { return ++n == 1 ? Reply(200, "OK", "ok") : std::string(); });
  // Not Direct(): keep_alive must stay at its default of true, or the second request would not
  // meet a reused connection.
  Options o;
  o.timeout = std::chrono::seconds(20);
  Client client(o);
  Request req;
  req.method = "POST";
  req.url = srv.URL("/heartbeat");
  req.body = "beat";
  auto first = client.Do(req);
  ASSERT_TRUE(first) << first.error().Message();
  auto second = client.Do(req);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(),
            fmt::format("Post \"{}\": server closed the connection without an answer",
                        srv.URL("/heartbeat")));
  auto got = srv.Requests();
  // One entry per call of Do; a silent resend would show up as a third. Connections are numbered
  // from 1, so the second request did go out on the reused one.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].connection, 1);
  // The client goes on working on a new connection.
  RawServer fresh([](const auto&) { return Reply(200, "OK", "ok"); });
  req.url = fresh.URL("/heartbeat");
  EXPECT_TRUE(client.Do(req));
}

// resend_once: the request the reused connection dropped goes once more on a new connection;
// a second drop (on that new connection) is the failure, with no further send.
TEST(ClientTest, ResendOnceOnAFreshConnection) {
  // Both rows end with three requests. The first runs answer, drop, answer; the second runs
  // answer, drop, drop, where a further resend would make it four.
  struct Case {
    bool drop_all_after_first;
    bool ok;
    size_t requests;
  } cases[] = {{false, true, 3}, {true, false, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.drop_all_after_first);
    RawServer srv([n = 0, &c](const auto&) mutable {
      ++n;
      if (n == 1) return Reply(200, "OK", "ok");
      if (n == 2 || c.drop_all_after_first) return std::string();
      return Reply(200, "OK", "again");
    });
    Options o;
    o.timeout = std::chrono::seconds(20);
    Client client(o);
    Request req;
    req.url = srv.URL("/schedules");
    req.resend_once = true;
    // This exchange only leaves a kept-alive connection behind, since resend_once applies to a
    // drop on a reused connection and not on a new one.
    ASSERT_TRUE(client.Do(req));
    auto second = client.Do(req);
    EXPECT_EQ(bool(second), c.ok) << (second ? second->body : second.error().Message());
    auto got = srv.Requests();
    ASSERT_EQ(got.size(), c.requests);
    EXPECT_EQ(got[1].connection, 1);
    EXPECT_EQ(got[2].connection, 2);
  }
}

// Exchanges that run at once each hold a connection; max_connections keeps them all for the
// next round, curl's default of 5 closes the rest as they end.
TEST(ClientTest, MaxConnectionsKeepsConcurrentConnections) {
  // Must exceed curl's default of 5, or the second case would keep all its connections too.
  constexpr int kAtOnce = 8;
  struct Case {
    size_t max_connections;
    bool all_kept;
  } cases[] = {{kAtOnce, true}, {0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_connections);
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    // Each request waits until its whole round has arrived, so the round runs at once.
    RawServer srv([&](const auto&) {
      std::unique_lock l(m);
      // Taken before the increment: arrivals 0 to 7 give 8, and 8 to 15 give 16. Computed after
      // it, the eighth request would get (8 / 8 + 1) * 8 = 16 and wait for a round that cannot
      // start.
      const int round_end = (arrived / kAtOnce + 1) * kAtOnce;
      ++arrived;
      cv.notify_all();
      // The count is never reset, so the condition stays true for a handler that wakes late, even
      // when the next round has begun.
      cv.wait(l, [&] { return arrived >= round_end; });
      return Reply(200, "OK", "x");
    });
    Options o;
    o.timeout = std::chrono::seconds(20);
    o.max_connections = c.max_connections;
    Client client(o);
    for (int round = 0; round < 2; ++round) {
      std::vector<std::thread> ts;
      std::atomic<int> ok{0};
      for (int i = 0; i < kAtOnce; ++i) {
        ts.emplace_back([&] {
          Request req;
          req.url = srv.URL("/");
          if (client.Do(req)) ++ok;
        });
      }
      // The whole round must end before the next starts, so that its connections are idle and can
      // be reused.
      for (auto& t : ts) t.join();
      ASSERT_EQ(ok, kAtOnce);
    }
    if (c.all_kept) {
      EXPECT_EQ(srv.Connections(), kAtOnce);
    } else {
      // With five of the eight connections kept, the second round has to open about three more;
      // only the fact that it opens some is pinned.
      EXPECT_GT(srv.Connections(), kAtOnce);
    }
  }
}

TEST(ClientTest, ExplicitProxyIsUsed) {
  RawServer proxy([](const auto&) { return Reply(200, "OK", "via proxy"); });
  Options o = Direct();
  // The empty path leaves just the scheme, host and port of the server, which is the form of a
  // proxy URL.
  o.proxy = proxy.URL("");
  Client client(o);
  Request req;
  // Names under .invalid never resolve, so an answer can only come through the proxy. A proxy is
  // sent the whole URL as the request target, which the last check relies on.
  req.url = "http://device.invalid:8080/x?y=1";
  auto resp = client.Do(req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->body, "via proxy");
  EXPECT_EQ(proxy.Requests().at(0).target, "http://device.invalid:8080/x?y=1");
}

TEST(ClientTest, BodiesInMemory) {
  RawServer srv([](const auto&) { return Reply(200, "OK", ""); });
  Client client(Direct());
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::string content_type;
  } cases[] = {
      {"POST", std::string("a=b"), ""},
      {"POST", std::string(""), ""},
      {"GET", std::string("{\"x\":1}"), "application/json"},
      {"PUT", std::string(100000, 'z'), "application/octet-stream"},
  };
  // The exchanges run one after another, so the server's records line up with the cases by index.
  for (const auto& c : cases) {
    Request req;
    req.method = c.method;
    req.url = srv.URL("/p");
    req.body = c.body;
    if (!c.content_type.empty()) req.header.Set("Content-Type", c.content_type);
    ASSERT_TRUE(client.Do(req));
  }
  auto got = srv.Requests();
  ASSERT_EQ(got.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].method, cases[i].method);
    EXPECT_EQ(got[i].body, *cases[i].body);
    // For the empty string this expects "0": a body that is set but empty is still declared,
    // unlike an unset one.
    EXPECT_EQ(got[i].Header("Content-Length"), std::to_string(cases[i].body->size()));
    // curl can add this field by itself when a body is large, which the 100000-byte case would
    // bring out.
    EXPECT_FALSE(got[i].Header("Expect"));
    // curl labels POST data as a form by default; without a type from the caller, no such field
    // may be sent.
    if (cases[i].content_type.empty()) {
      EXPECT_FALSE(got[i].Header("Content-Type"));
    } else {
      EXPECT_EQ(got[i].Header("Content-Type"), cases[i].content_type);
    }
  }
}

// Streams a text in small pieces, failing after `fail_after` bytes when set.
class SlowReader : public Reader {
 public:
  SlowReader(std::string data, std::optional<size_t> fail_after = std::nullopt)
      : data_(std::move(data)), fail_after_(fail_after) {}
  errors::Result<size_t> Read(char* buf, size_t len) override {
    // Checked before each piece, not within one: with pieces of up to 1000 bytes, a limit of 20000
    // fails after exactly 20000 bytes, while 20500 would let 21000 through.
    if (fail_after_ && pos_ >= *fail_after_) return errors::Fail("disk on fire");
    // At the end of the data this is 0, which tells the client that the body is finished. pos_
    // grows only by n, so the subtraction cannot wrap.
    size_t n = std::min({len, size_t{1000}, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::optional<size_t> fail_after_;
  size_t pos_ = 0;
};

TEST(ClientTest, StreamedBodyWithLengthAndChunked) {
  RawServer srv([](const auto&) { return Reply(200, "OK", "ok"); });
  Client client(Direct());
  std::string data(50000, 'q');
  for (int64_t len : {int64_t{50000}, int64_t{-1}}) {
    Request req;
    req.method = "POST";
    req.url = srv.URL("/up");
    // Each request needs a new reader, since reading advances its position and nothing rewinds it.
    req.body_reader = std::make_shared<SlowReader>(data);
    // 50000 declares the length; -1 means unknown and selects chunked coding.
    req.content_length = len;
    auto resp = client.Do(req);
    ASSERT_TRUE(resp) << resp.error().Message();
  }
  auto got = srv.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(got[0].chunked);
  EXPECT_EQ(got[0].Header("Content-Length"), "50000");
  EXPECT_EQ(got[0].body, data);
  EXPECT_TRUE(got[1].chunked);
  EXPECT_FALSE(got[1].Header("Content-Length"));
  EXPECT_EQ(got[1].body, data);
  // The closing chunk arrived, so the server can tell this body from one that was cut off.
  EXPECT_TRUE(got[1].complete);
}

TEST(ClientTest, ReaderFailureAbortsTransferWithoutEndingTheBody) {
  RawServer srv([](const auto&) { return Reply(200, "OK", "ok"); });
  Client client(Direct());
  for (int64_t len : {int64_t{50000}, int64_t{-1}}) {
    Request req;
    req.method = "POST";
    req.url = srv.URL("/up");
    // Fails after 20 pieces, well inside the body, so the headers and part of the data are already
    // sent.
    req.body_reader = std::make_shared<SlowReader>(std::string(50000, 'q'), 20000);
    req.content_length = len;
    auto resp = client.Do(req);
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().Message(), "Post \"" + srv.URL("/up") + "\": disk on fire");
    // The message gains the method and URL in front, while Cause() still gives the reader's own
    // error.
    ASSERT_NE(resp.error().Cause(), nullptr);
    EXPECT_EQ(resp.error().Cause()->Message(), "disk on fire");
  }
  // Do can return before the server has noticed the broken connection, so wait for both records
  // before reading them.
  ASSERT_TRUE(srv.WaitRequests(2));
  for (const auto& r : srv.Requests()) {
    // With a declared length the body is 30000 bytes short; in chunked coding the final chunk is
    // missing. Either way the server must not take it for a whole body.
    EXPECT_FALSE(r.complete);
    EXPECT_EQ(r.body.size(), 20000u);
  }
}

TEST(ClientTest, SinkStreamsTheReplyAndCanStopIt) {
  // Larger than curl's receive buffer, so the sink gets the reply in several pieces that must join
  // up in order.
  std::string big(300000, 'd');
  RawServer srv([&](const auto&) { return Reply(200, "OK", big, "Content-Type: x/y\r\n"); });
  Client client(Direct());
  Request req;
  req.url = srv.URL("/file");
  std::string got;
  int heads = 0;
  Sink sink{[&](const Response& r) {
              ++heads;
              EXPECT_EQ(r.status_code, 200);
              EXPECT_EQ(r.header.Get("content-type"), "x/y");
              return errors::Ok();
            },
            [&](std::string_view d) {
              got.append(d);
              return errors::Ok();
            }};
  auto resp = client.Do(req, sink);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(got, big);
  EXPECT_TRUE(resp->body.empty());

  // A sink may leave out the headers callback. The error from the first piece ends the exchange
  // and becomes its reason.
  Sink full{nullptr, [](std::string_view) { return errors::Status(errors::Fail("disk full")); }};
  auto failed = client.Do(req, full);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "Get \"" + srv.URL("/file") + "\": disk full");
}

TEST(ClientTest, TimeoutAndCancel) {
  // Holds every handler until the end of the test, so no exchange here can finish by being
  // answered.
  std::latch release(1);
  RawServer srv([&](const auto&) {
    release.wait();
    return Reply(200, "OK", "late");
  });
  Client client(Direct());
  {
    Request req;
    req.url = srv.URL("/slow");
    // Overrides the client's 20 seconds for this exchange only.
    req.timeout = std::chrono::milliseconds(200);
    auto resp = client.Do(req);
    ASSERT_FALSE(resp);
    EXPECT_TRUE(resp.error().Is(ErrTimeout)) << resp.error().Message();
  }
  {
    std::stop_source stop;
    Request req;
    req.url = srv.URL("/slow");
    req.stop = stop.get_token();
    std::jthread canceller([&] {
      // Heads are counted over the whole server: the timed-out request was the first, so 2 means
      // this one has arrived and the stop hits an exchange in flight.
      srv.WaitHeads(2);
      stop.request_stop();
    });
    auto resp = client.Do(req);
    ASSERT_FALSE(resp);
    EXPECT_TRUE(resp.error().Is(ErrCanceled)) << resp.error().Message();
  }
  {
    // The client's own stop ends an exchange in flight, and refuses the next one at once.
    std::stop_source stop;
    Options o = Direct();
    o.stop = stop.get_token();
    Client stoppable(o);
    Request req;
    req.url = srv.URL("/slow");
    // Declared after the stop source, so it is joined before the source goes away. It waits for a
    // third head, after the two requests above.
    std::jthread canceller([&] {
      srv.WaitHeads(3);
      stop.request_stop();
    });
    auto resp = stoppable.Do(req);
    ASSERT_FALSE(resp);
    EXPECT_TRUE(resp.error().Is(ErrCanceled)) << resp.error().Message();
    // A stop request cannot be withdrawn, so this client refuses all further exchanges.
    auto next = stoppable.Do(req);
    ASSERT_FALSE(next);
    EXPECT_TRUE(next.error().Is(ErrCanceled)) << next.error().Message();
  }
  // Lets the held handlers return; otherwise they would wait on the latch for good.
  release.count_down();
}

TEST(ClientTest, ConnectionFailureIsAnError) {
  const int port = 1;  // no test listens there
  Client client(Direct());
  Request req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto resp = client.Do(req);
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().Message(), HasSubstr("Get \"http://127.0.0.1:"));
}

// A value from free text (a track name, say) must not be able to add fields of its own.
TEST(ClientTest, AControlCharacterInAHeaderValueFailsUnsent) {
  RawServer srv([](const auto&) { return Reply(200, "OK", ""); });
  Client client(Direct());
  // In turn: a line break that starts a new field, a bare line feed at the end, a NUL, and DEL.
  // The NUL case passes its length because the string would otherwise end at that byte.
  for (const std::string& v : {std::string("lab\r\nX-Evil: 1"), std::string("lab\n"),
                               std::string("a\0b", 3), std::string("a\x7f")}) {
    Request req;
    req.url = srv.URL("/");
    req.header.Set("X-Tarn-Qlx-Track", "experimental-" + v);
    auto resp = client.Do(req);
    ASSERT_FALSE(resp);
    EXPECT_THAT(resp.error().Message(),
                HasSubstr("invalid header field value for \"X-Tarn-Qlx-Track\""));
  }
  Request ok;
  ok.url = srv.URL("/");
  // A tab is the one control character that a field value may contain.
  ok.header.Set("X-Tab", "a\tb");
  EXPECT_TRUE(client.Do(ok));
  // Only the accepted request arrived, so the four refused ones failed before anything was sent.
  EXPECT_EQ(srv.Requests().size(), 1u);
}

// A name that is no token (a line break, a colon, a blank) would write fields, or a whole
// request, of its sender's choosing on a kept-alive connection.
TEST(ClientTest, AHeaderNameThatIsNoTokenFailsUnsent) {
  RawServer srv([](const auto&) { return Reply(200, "OK", ""); });
  Client client(Direct());
  // The first name would end its own request and add a complete second one. The others each break
  // the token rule once: line feed, blank, colon, brackets, non-ASCII bytes, NUL.
  for (const std::string& name :
       {std::string("X-D: 1\r\nContent-Length: 0\r\n\r\nGET /smuggled HTTP/1.1\r\nX-E"),
        std::string("X-D\n"), std::string("X D"), std::string("X-D:"), std::string("X(D)"),
        std::string("X-\xc3\xa9"), std::string("X\0D", 3)}) {
    SCOPED_TRACE(name);
    Request req;
    req.url = srv.URL("/");
    req.header.Add(name, "1");
    auto resp = client.Do(req);
    ASSERT_FALSE(resp);
    EXPECT_THAT(resp.error().Message(), HasSubstr("invalid header field name"));
  }
  EXPECT_EQ(srv.Requests().size(), 0u);
  Request ok;
  ok.url = srv.URL("/");
  // Holds every punctuation character that HTTP allows in a token, so the check cannot be narrowed
  // to letters, digits and hyphens unnoticed.
  ok.header.Set("X-Odd_Name!#$%&'*+.^`|~9", "1");
  EXPECT_TRUE(client.Do(ok));
  EXPECT_EQ(srv.Requests().size(), 1u);
}

TEST(ClientTest, KeepAliveReusesConnectionsOnlyWhenAsked) {
  RawServer srv([](const auto&) { return Reply(200, "OK", "x"); });
  {
    Options o = Direct();
    o.keep_alive = true;
    Client client(o);
    Request req;
    req.url = srv.URL("/");
    ASSERT_TRUE(client.Do(req));
    ASSERT_TRUE(client.Do(req));
    EXPECT_EQ(srv.Connections(), 1);
    // Closed when idle: the next exchange opens another, kept in turn.
    client.CloseIdleConnections();
    ASSERT_TRUE(client.Do(req));
    ASSERT_TRUE(client.Do(req));
  }
  // One connection before CloseIdleConnections and one after it, each used twice.
  EXPECT_EQ(srv.Connections(), 2);
  Client fresh(Direct());
  Request req;
  req.url = srv.URL("/");
  ASSERT_TRUE(fresh.Do(req));
  ASSERT_TRUE(fresh.Do(req));
  // Without keep_alive the two exchanges open one connection each: 2 + 2 = 4.
  EXPECT_EQ(srv.Connections(), 4);
}

TEST(ClientTest, ResponseHeaderLimit) {
  RawServer srv([](const auto&) {
    return Reply(200, "OK", "", "X-Big: " + std::string(20000, 'h') + "\r\n");
  });
  Options o = Direct();
  // The X-Big field alone, at 20000 bytes, is past this bound.
  o.max_response_header_bytes = 16384;
  Client client(o);
  Request req;
  req.url = srv.URL("/");
  auto resp = client.Do(req);
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().Message(), HasSubstr("exceeded"));
}

TEST(ClientTest, BodyOverTheLimitIsAnError) {
  const std::string big(5000, 'b');
  // Written by hand as a single chunk: 5000 bytes give the hexadecimal size line "1388", and the
  // zero chunk ends the body. No length is declared, so the limit can only act while reading.
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                              fmt::format("{:x}\r\n", big.size()) + big + "\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string reply;
    bool sink;
    bool fits;
    // False in the rows below, which leave it out; the loop after them adds a copy of each row
    // with it set, making twelve runs.
    bool per_request = false;  // the bound as the request's own, tighter than the client's
  } cases[] = {
      {"declared length", Reply(200, "OK", big), false, false},
      {"declared length, status 401", Reply(401, "Unauthorized", big), false, false},
      {"chunked", chunked, false, false},
      {"until the connection ends", "HTTP/1.1 200 OK\r\n\r\n" + big, false, false},
      {"streamed to a sink", chunked, true, false},
      {"at the limit", Reply(200, "OK", big.substr(0, 4096)), false, true},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  for (auto c : cases) {
    c.per_request = true;
    all.push_back(c);
  }
  for (const auto& c : all) {
    SCOPED_TRACE(std::string(c.name) + (c.per_request ? ", the request's bound" : ""));
    RawServer srv([&](const auto&) { return c.reply; });
    Options o = Direct();
    // When the request carries the bound, the client's is 1 MiB, far above the 5000-byte body, so
    // only the request's own 4096 can end the exchange.
    o.max_response_body_bytes = c.per_request ? 1 << 20 : 4096;
    Client client(o);
    Request req;
    req.url = srv.URL("/big?pwd=secret");
    if (c.per_request) req.max_response_body_bytes = 4096;
    size_t streamed = 0;
    Sink sink{nullptr, [&](std::string_view d) {
                streamed += d.size();
                return errors::Ok();
              }};
    auto resp = c.sink ? client.Do(req, sink) : client.Do(req);
    if (c.fits) {
      ASSERT_TRUE(resp) << resp.error().Message();
      // The limit is inclusive: a body of exactly 4096 bytes passes.
      EXPECT_EQ(resp->body.size(), 4096u);
      continue;
    }
    ASSERT_FALSE(resp);
    EXPECT_TRUE(resp.error().Is(ErrResponseTooLarge)) << resp.error().Message();
    EXPECT_EQ(resp.error().Message(),
              "Get \"" + srv.URL("/big") + "\": response body larger than 4096 bytes");
    // The sink never receives bytes past the limit, even when the piece that crosses it arrives
    // whole. Runs without a sink leave this at 0.
    EXPECT_LE(streamed, 4096u);
  }
}

// A query can carry credentials ("pwd="): error texts show the URL without it.
// A request's own resolution: the name is connected to the address given, not looked up.
TEST(ClientTest, ResolveEntriesReplaceTheLookup) {
  RawServer srv([](const auto&) { return Reply(200, "OK", "pinned"); });
  Client client(Direct());
  Request req;
  req.url = fmt::format("http://pinned.invalid:{}/", srv.port());
  // The port is part of the entry and has to match the one in the URL, or the entry does not apply
  // and the .invalid name fails to resolve.
  req.resolve = {fmt::format("pinned.invalid:{}:127.0.0.1", srv.port())};
  auto resp = client.Do(req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->body, "pinned");
}

TEST(ClientTest, ErrorTextsLeaveOutTheQuery) {
  const int port = 1;  // no test listens there
  Client client(Direct());
  Request req;
  req.method = "POST";
  // Carries both a query and a fragment; the expected text goes straight from the path to the
  // closing quote, so neither may appear.
  req.url = fmt::format("http://127.0.0.1:{}/tarn-cgi/pwdgrp.cgi?action=add&pwd=s3cret#f", port);
  req.body = "user=root&pwd=s3cret";
  auto resp = client.Do(req);
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().Message(),
              HasSubstr(fmt::format("Post \"http://127.0.0.1:{}/tarn-cgi/pwdgrp.cgi\": ", port)));
  EXPECT_THAT(resp.error().Message(), Not(HasSubstr("s3cret")));

  // The address bracket is never closed, so parsing itself fails, and that error text has to leave
  // out the query as well.
  auto bad = ParseURL("http://[::1/x?pwd=s3cret");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), Not(HasSubstr("s3cret")));
  EXPECT_EQ(WithoutQuery("http://h/p?a=1#f"), "http://h/p");
  EXPECT_EQ(WithoutQuery("http://h/p#f?a"), "http://h/p");
}

}  // namespace
}  // namespace http::client
