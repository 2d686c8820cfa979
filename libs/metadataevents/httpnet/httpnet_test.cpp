/*
 * Tests the tunnel client end to end against a simulated device or a server with canned answers,
 * and its line capture, command rewriting and parsing pieces directly. In the end-to-end cases
 * Side builds a request, the GET side is opened first and read on the test's thread, and a Tunnel
 * then runs the POST side on a thread of its own, fed through a pipe. The same cookie on both
 * requests pairs them. Stopping the shared stop source ends both sides, and the POST result may be
 * read only after its thread has been joined.
 */
#include "metadataevents/httpnet/httpnet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/base64/base64.h"
#include "httpclient/auth.h"
#include "httpclient/rawserver_test.h"
#include "metadataevents/httpnet/rtsp.h"
#include "testing/simdevice/media.h"

namespace metadataevents::httpnet {
namespace {

using ::testing::HasSubstr;

// The first placeholder takes the device's host and port. The bare "Authorization: Digest" line is
// what the POST side must replace with a computed digest, so the device never accepts the text as
// written here.
constexpr char kDescribe[] =
    "DESCRIBE rtsp://{}/tarn-media/media.amp?video=0&audio=0&event=on&Tarn-Orig-Sw=true "
    "RTSP/1.0\r\nCSeq: "
    "194\r\nUser-Agent: HttpClient\r\nAccept: application/sd\r\nAuthorization: Digest\r\n\r\n";
constexpr char kSetup[] =
    "SETUP rtsp://{}/tarn-media/media.amp/stream=0?video=0&audio=0&event=on&Tarn-Orig-Sw=true "
    "RTSP/1.0\r\nCSeq: 195\r\nUser-Agent: HttpClient\r\nBlocksize: 65535\r\nTransport: "
    "RTP/AVP/TCP;unicast\r\nAuthorization: Digest\r\n\r\n";
// The second placeholder is the RTSP session ID, which the test passes as a constant and does not
// parse from the SETUP answer.
constexpr char kPlay[] =
    "PLAY rtsp://{}/tarn-media/media.amp?video=0&audio=0&event=on&Tarn-Orig-Sw=true "
    "RTSP/1.0\r\nCSeq: "
    "200\r\nUser-Agent: HttpClient\r\nSession: {}\r\nAuthorization: Digest\r\n\r\n";

Request Side(const std::string& method, const std::string& base, const std::string& cookie,
             std::stop_token stop) {
  Request r;
  r.method = method;
  r.url = base + "/tarn-media/media.amp?video=0&audio=0&event=on";
  r.header.Set("Pragma", "no-cache");
  // This value is what makes the request a tunnel side; without it the request would go through
  // the ordinary client.
  r.header.Set("Accept", kTunnelContentType);
  r.header.Set("x-sessioncookie", cookie);
  r.header.Set("User-Agent", "QuorvaneCommunicationAgent");
  r.header.Set(kLineTransformerHeader, "true");
  r.stop = stop;
  return r;
}

// Reads the GET stream until pred holds on what came so far; false at its end.
bool ReadUntil(Body& body, std::string& acc, const std::function<bool(const std::string&)>& pred) {
  char buf[1500];
  // The condition is tested before each read, so text already in acc can satisfy it without
  // touching the stream. acc is kept between calls, and bytes past the match stay in it for the
  // next wait.
  while (!pred(acc)) {
    auto n = body.Read(buf, sizeof buf);
    // A failed read and the end of the stream give the same false; callers that need to tell them
    // apart must read the body themselves.
    if (!n || *n == 0) return false;
    acc.append(buf, *n);
  }
  return true;
}

// Runs a POST side in the background, because DoDigestAuth returns for it only when the body has
// ended or failed. The thread captures this object's address, so a Tunnel must stay where it was
// made.
struct Tunnel {
  std::stop_source stop;
  http::client::Pipe pipe = http::client::NewPipe();
  // Written by post_thread without a lock; the join is what makes it visible to the test. Empty
  // until the call has returned.
  std::optional<errors::Result<Response>> post;
  std::thread post_thread;
  std::string host;

  ~Tunnel() {
    // The stop must come before the join, or the join could wait for a body that nobody ends. A
    // thread still joinable at its destruction would terminate the process, also when an ASSERT
    // leaves the test early.
    stop.request_stop();
    if (post_thread.joinable()) post_thread.join();
  }
  void StartPost(DigestHandler& h, const std::string& base, const std::string& cookie,
                 std::optional<std::string> device_id = "ACCC8E012345") {
    Request r = Side("POST", base, cookie, stop.get_token());
    r.body = pipe.reader;
    // The lambda holds its own reference to the reader, so it does not depend on r, which is moved
    // into the thread.
    r.close_body = [reader = pipe.reader] { reader->Close(); };
    r.device_id = std::move(device_id);
    r.header.Set("Content-Length", "32767");
    // The handler is captured by reference and must outlive the thread. Tests therefore declare it
    // before the Tunnel, so that the Tunnel is destroyed, and its thread joined, first.
    post_thread = std::thread([this, &h, r = std::move(r)]() mutable {
      post = h.DoDigestAuth(std::move(r), "root", [] { return std::string("pass"); });
    });
  }
  errors::Status Send(const std::string& command) {
    return pipe.writer->Write(base64::Encode(command));
  }
};

class TunnelTest : public ::testing::TestWithParam<bool> {};

TEST_P(TunnelTest, DigestAtBothLevelsThenEvents) {
  auto dev = simdevice::MediaTunnel::Start({.https = GetParam(),
                                            .events_per_second = 200,
                                            .max_events = 5,
                                            .other_channel_frames = true,
                                            .split_frames = true});
  ASSERT_TRUE(dev) << dev.error().Message();
  DigestHandler h;
  Tunnel t;
  const std::string base = (*dev)->BaseURL();
  const std::string host = base.substr(base.find("://") + 3);
  auto get = h.DoDigestAuth(Side("GET", base, "4242", t.stop.get_token()), "root",
                            [] { return std::string("pass"); });
  ASSERT_TRUE(get) << get.error().Message();
  ASSERT_EQ(get->status_code, 200);

  auto reqs = (*dev)->Requests();
  // The first request goes out without credentials and is refused; the second carries the answer
  // to the challenge. No further request may have been needed.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].status, 401);
  EXPECT_TRUE(reqs[1].authorized);
  EXPECT_THAT(reqs[1].nc, ::testing::MatchesRegex("[0-9a-f]{8}"));

  t.StartPost(h, base, "4242");
  ASSERT_TRUE(t.Send(fmt::format(kDescribe, host)));
  ASSERT_TRUE(t.Send(fmt::format(kSetup, host)));
  std::string acc;
  // PLAY needs the session that SETUP creates, so the test waits for the timeout parameter that
  // ends the Session line of the SETUP answer before going on.
  ASSERT_TRUE(ReadUntil(*get->body, acc, [](const std::string& s) {
    return s.find(";timeout=60\r\n") != std::string::npos;
  }));
  ASSERT_TRUE(t.Send(fmt::format(kPlay, host, "12345678")));
  ASSERT_TRUE(
      (*dev)->WaitFor([](const auto& d) { return d.EventsSent() >= 5; }, std::chrono::seconds(10)));
  ASSERT_TRUE(ReadUntil(*get->body, acc, [](const std::string& s) {
    // Counts afresh over the whole text at each call, because a closing tag may be split between
    // two reads and would be missed if each read were searched alone.
    size_t n = 0;
    for (size_t p = s.find("</tt:MetadataStream>"); p != std::string::npos;
         p = s.find("</tt:MetadataStream>", p + 1))
      ++n;
    return n >= 5;
  }));

  reqs = (*dev)->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].method, "POST");
  EXPECT_TRUE(reqs[2].authorized) << "the POST side answers the GET side's challenge at once";
  // A string comparison, which orders the counters correctly because they are hexadecimal digits
  // of fixed width: "00000002" sorts after "00000001". The two sides thus share one count for the
  // same nonce.
  EXPECT_GT(reqs[2].nc, reqs[1].nc);

  auto cmds = (*dev)->Commands();
  ASSERT_EQ(cmds.size(), 3u);
  // The first command is answered against the synthesized challenge, the device refuses its
  // nonce and challenges; the next ones carry the captured challenge.
  EXPECT_TRUE(cmds[0].digest_ok);
  EXPECT_EQ(cmds[0].nonce, kSynthesizedNonce);
  EXPECT_THAT(std::string(kSynthesizedNonce),
              ::testing::MatchesRegex("[0-9a-f]{8}[A-Z][0-9a-f]{37}"));
  EXPECT_EQ(cmds[0].status, 401);
  // Starts at 1 because command 0 was sent before any RTSP challenge had been captured. The nonce
  // must now be the device's own.
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_TRUE(cmds[i].digest_ok) << cmds[i].authorization;
    EXPECT_EQ(cmds[i].nonce, (*dev)->RtspNonce());
    EXPECT_EQ(cmds[i].status, 200);
    EXPECT_THAT(cmds[i].authorization, HasSubstr("algorithm=\"MD5\""));
    EXPECT_THAT(cmds[i].authorization, ::testing::Not(HasSubstr("cnonce")));
  }

  t.stop.request_stop();
  // Joined by hand, ahead of the destructor, so that the result can be inspected. The session
  // count below can reach 0 only when the GET body has been closed too.
  t.post_thread.join();
  ASSERT_TRUE(t.post.has_value());
  get->body->Close();
  EXPECT_EQ(SessionCount(), 0u);
  EXPECT_TRUE((*dev)->WaitFor([](const auto& d) { return d.OpenTunnels() == 0; },
                              std::chrono::seconds(10)));
}

// Bool() yields false and true, which the test reads as the https option; the lambda names the two
// runs after the scheme.
INSTANTIATE_TEST_SUITE_P(HttpAndHttps, TunnelTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "https" : "http"; });

// The HTTP-level answer is the system's: qop only when offered, opaque quoted.
TEST(TunnelDigest, ChallengeForms) {
  struct Case {
    std::string qop, opaque;
  } cases[] = {{"auth", ""}, {"", ""}, {"auth", "0pq"}, {"", "0pq"}};
  for (const auto& c : cases) {
    SCOPED_TRACE("qop=" + c.qop + " opaque=" + c.opaque);
    auto dev = simdevice::MediaTunnel::Start({.qop = c.qop, .opaque = c.opaque});
    ASSERT_TRUE(dev);
    DigestHandler h;
    std::stop_source stop;
    auto get = h.DoDigestAuth(Side("GET", (*dev)->BaseURL(), "77", stop.get_token()), "root",
                              [] { return std::string("pass"); });
    ASSERT_TRUE(get) << get.error().Message();
    EXPECT_EQ(get->status_code, 200);
    auto reqs = (*dev)->Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_TRUE(reqs[1].authorized);
    // Compares two truth values, so it fails both when an offered qop is left out of the answer
    // and when one is added that the device did not offer.
    EXPECT_EQ(reqs[1].authorization.find("qop=") != std::string::npos, !c.qop.empty());
    if (!c.opaque.empty()) {
      EXPECT_THAT(reqs[1].authorization, HasSubstr("opaque=\"0pq\""));
    }
    get->body->Close();
  }
}

// A request that is no tunnel side goes through the libcurl client with one digest retry.
TEST(OrdinaryMode, DigestRetry) {
  auto dev = simdevice::MediaTunnel::Start({.qop = ""});
  ASSERT_TRUE(dev);
  DigestHandler h;
  Request r;
  // Neither Accept nor Content-Type is set, which is what keeps this request off the tunnel path.
  r.url = (*dev)->BaseURL() + "/tarn-media/media.amp";
  auto res = h.DoDigestAuth(r, "root", [] { return std::string("pass"); });
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->status_code, 400) << "authorized, then refused for want of a cookie";
  auto reqs = (*dev)->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].status, 401);
  EXPECT_TRUE(reqs[1].authorized);
}

TEST(TunnelDigest, RefusedCredentialsGive401) {
  auto dev = simdevice::MediaTunnel::Start({.password = "other"});
  ASSERT_TRUE(dev);
  DigestHandler h;
  std::stop_source stop;
  auto get = h.DoDigestAuth(Side("GET", (*dev)->BaseURL(), "78", stop.get_token()), "root",
                            [] { return std::string("pass"); });
  // A refusal is not an error of the call: the result holds a response with status 401. The two
  // recorded requests show that the client gives up after one answer and does not go on trying a
  // wrong password.
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status_code, 401);
  EXPECT_EQ((*dev)->Requests().size(), 2u);
}

// A device that stays silent ends the tunnel after the RTSP time-out, on both sides.
TEST(TunnelLimits, SilentDeviceEndsTheTunnel) {
  struct Case {
    std::string name;
    simdevice::MediaOptions opts;
  } cases[] = {
      {"no answer to a command", {.answer_commands = false}},
      {"no RTSP challenge", {.rtsp_digest = false}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dev = simdevice::MediaTunnel::Start(c.opts);
    ASSERT_TRUE(dev);
    Limits limits;
    // Shortened from the default of 20 s so that both cases end quickly.
    limits.rtsp_timeout = std::chrono::milliseconds(300);
    DigestHandler h(limits);
    Tunnel t;
    const std::string base = (*dev)->BaseURL();
    const std::string host = base.substr(base.find("://") + 3);
    auto get = h.DoDigestAuth(Side("GET", base, "91", t.stop.get_token()), "root",
                              [] { return std::string("pass"); });
    ASSERT_TRUE(get && get->status_code == 200);
    t.StartPost(h, base, "91");
    ASSERT_TRUE(t.Send(fmt::format(kDescribe, host)));
    (void)t.Send(fmt::format(kSetup, host));  // fails once the tunnel has ended
    // No stop is requested before this join, so it returns only because the tunnel ended by
    // itself.
    t.post_thread.join();
    ASSERT_TRUE(t.post.has_value());
    ASSERT_FALSE(*t.post);
    // Two outcomes are accepted, as the time-out can be reported as such or can show up first as a
    // failed write on the connection it closed.
    EXPECT_TRUE(t.post->error().Is(ErrDeviceSilent) ||
                t.post->error().Message().find("could not send body chunk") != std::string::npos)
        << t.post->error().Message();
    std::string acc;
    // The condition never holds, so the call returns only when the GET stream has ended or failed.
    // A GET side left open would hang the test here.
    EXPECT_FALSE(ReadUntil(*get->body, acc, [](const std::string&) { return false; }));
    get->body->Close();
  }
}

TEST(TunnelLimits, EndlessHeaderLineFailsBounded) {
  // With HTTP digest off, the first answer is already the endless line. The limit in the message
  // is the default of 8 << 10 = 8192 bytes.
  auto dev = simdevice::MediaTunnel::Start({.http_digest = false, .endless_header_line = true});
  ASSERT_TRUE(dev);
  DigestHandler h;
  std::stop_source stop;
  auto get = h.DoDigestAuth(Side("GET", (*dev)->BaseURL(), "5", stop.get_token()), "root",
                            [] { return std::string("pass"); });
  ASSERT_FALSE(get);
  EXPECT_THAT(get.error().Message(), HasSubstr("header line longer than 8192 bytes"));
}

TEST(TunnelLimits, StopEndsTheStream) {
  auto dev = simdevice::MediaTunnel::Start({});
  ASSERT_TRUE(dev);
  DigestHandler h;
  std::stop_source stop;
  auto get = h.DoDigestAuth(Side("GET", (*dev)->BaseURL(), "6", stop.get_token()), "root",
                            [] { return std::string("pass"); });
  ASSERT_TRUE(get && get->status_code == 200);
  // The read below blocks this thread, so the stop has to come from another one. It waits until
  // the device sees the tunnel as open.
  std::thread stopper([&] {
    (*dev)->WaitFor([](const auto& d) { return d.OpenTunnels() == 1; }, std::chrono::seconds(10));
    stop.request_stop();
  });
  char buf[64];
  auto n = get->body->Read(buf, sizeof buf);
  stopper.join();
  // Either an error or the end of the stream will do; what matters is that the read returns.
  EXPECT_TRUE(!n || *n == 0);
}

// The edge cases of the two sides, as one table.
TEST(TunnelEdges, Table) {
  auto collect = [](std::vector<std::string>* got) {
    return [got](std::string_view l) { got->emplace_back(l); };
  };
  {
    SCOPED_TRACE("challenge split across two reads is captured");
    std::vector<std::string> got;
    LineTransformer lt(kChallengePrefix, collect(&got), 4096);
    // The cut falls inside the word "Digest", so the prefix can be recognised only if the
    // unfinished line is kept and joined with the next feed. The status and CSeq lines are not
    // passed on, and the captured line comes without its CRLF.
    lt.Feed("RTSP/1.0 401 Unauthorized\r\nCSeq: 194\r\nWWW-Authenticate: Dig", false);
    lt.Feed("est realm=\"TARN_X\", nonce=\"n1\"\r\n\r\n", false);
    EXPECT_THAT(got,
                ::testing::ElementsAre("WWW-Authenticate: Digest realm=\"TARN_X\", nonce=\"n1\""));
  }
  {
    SCOPED_TRACE("24 bytes without CRLF that are no challenge are dropped");
    std::vector<std::string> got;
    LineTransformer lt(kChallengePrefix, collect(&got), 4096);
    // The prefix is 24 characters long. 23 bytes are kept undecided; the 24th settles that the
    // line is no challenge, and the buffer is emptied.
    lt.Feed(std::string(23, 'x'), false);
    EXPECT_EQ(lt.Buffered(), 23u);
    lt.Feed("x", false);
    EXPECT_EQ(lt.Buffered(), 0u);
    // The true flag makes the transformer deliver a last line that has no CRLF.
    lt.Feed("www-authenticate: digest realm=\"r\", nonce=\"n\"", true);  // capitalisation ignored
    EXPECT_EQ(got.size(), 1u);
  }
  {
    SCOPED_TRACE("an endless challenge line stays bounded");
    std::vector<std::string> got;
    LineTransformer lt(kChallengePrefix, collect(&got), 4096);
    // The prefix has to come first, or the text would be dropped as no challenge and the limit not
    // be tested. 100 feeds of 1000 bytes then offer 100,000 bytes against a limit of 4096.
    lt.Feed(kChallengePrefix, false);
    for (int i = 0; i < 100; ++i) lt.Feed(std::string(1000, 'a'), false);
    EXPECT_LE(lt.Buffered(), 4096u);
  }
  {
    SCOPED_TRACE("a command split across two chunks goes out whole in the second");
    std::vector<std::string> out;
    auto session = std::make_shared<Session>();
    RtspPostRewriter rw(
        [&](std::string_view d) -> errors::Status {
          // Decoding each chunk as it is sent lets the checks below compare plain RTSP text and
          // shows that every chunk is a complete base64 text by itself.
          out.push_back(*base64::Decode(d));
          return {};
        },
        "root", [] { return std::string("pass"); }, session, "TARN_ACCC8E012345", true,
        std::chrono::milliseconds(100), nullptr);
    ASSERT_TRUE(rw.Write(base64::Encode(
        "SETUP rtsp://h/tarn-media/media.amp/stream=0?video=0 RTSP/1.0\r\nCSeq: 195\r\nAuthoriz")));
    ASSERT_TRUE(rw.Write(base64::Encode("ation: Digest\r\n\r\n")));
    // The first chunk stops at "Authoriz". Only its finished lines go out; the rest is held until
    // the second chunk completes the line, which is then replaced as a whole.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0],
              "SETUP rtsp://h/tarn-media/media.amp/stream=0?video=0 RTSP/1.0\r\nCSeq: 195\r\n");
    EXPECT_THAT(out[1], ::testing::StartsWith(
                            "Authorization: Digest username=\"root\", realm=\"TARN_ACCC8E012345\", "
                            "algorithm=\"MD5\", nonce=\""));
    // The new session holds no captured challenge, so the realm comes from the constructor
    // argument and the nonce is the synthesized one. The URI is the path and query without scheme
    // and host, and the response is MD5(ha1:nonce:ha2), with no qop, count or client nonce in it.
    const std::string ha1 = http::client::MD5Hex("root:TARN_ACCC8E012345:pass");
    const std::string ha2 = http::client::MD5Hex("SETUP:/tarn-media/media.amp/stream=0?video=0");
    EXPECT_THAT(out[1], HasSubstr(fmt::format(
                            "uri=\"/tarn-media/media.amp/stream=0?video=0\", response=\"{}\"",
                            http::client::MD5Hex(ha1 + ":" + kSynthesizedNonce + ":" + ha2))));
  }
  {
    SCOPED_TRACE("no cookie: refused before any connection");
    DigestHandler h;
    Request r = Side("GET", "http://127.0.0.1:1", "", {});
    auto res = h.DoDigestAuth(r, "root", [] { return std::string(); });
    ASSERT_FALSE(res);
    // The message is that of the cookie check and not a dial failure, which shows that the check
    // came first.
    EXPECT_EQ(res.error().Message(), "no X-Sessioncookie header");
  }
  {
    SCOPED_TRACE("a POST side without a device ID fails after its head");
    auto dev = simdevice::MediaTunnel::Start({.http_digest = false});
    ASSERT_TRUE(dev);
    DigestHandler h;
    Tunnel t;
    auto get = h.DoDigestAuth(Side("GET", (*dev)->BaseURL(), "31", t.stop.get_token()), "root",
                              [] { return std::string("pass"); });
    ASSERT_TRUE(get);
    // nullopt overrides the default device ID of StartPost.
    t.StartPost(h, (*dev)->BaseURL(), "31", std::nullopt);
    t.post_thread.join();
    ASSERT_FALSE(*t.post);
    EXPECT_EQ(t.post->error().Message(), "expected deviceId to be added to the context");
    // Two requests, the GET and the POST: the device did receive the POST head although the call
    // failed. The wait is needed because the device records requests on its own time.
    EXPECT_TRUE((*dev)->WaitFor([](const auto& d) { return d.Requests().size() == 2; },
                                std::chrono::seconds(10)));
    get->body->Close();
  }
}

// The response head as the tunnel reads it, and the request head it writes.
TEST(TunnelEdges, Heads) {
  std::string lines;
  // 101 lines, one more than the default max_header_lines of 100.
  for (int i = 0; i < 101; ++i) lines += fmt::format("X-{}: v\r\n", i);
  struct Case {
    std::string name, answer;
    int status;  // 0: fails
    std::string error_or_body;
  } cases[] = {
      {"head and the body after it", "HTTP/1.0 200 OK\r\nX-A:  1 \r\n\r\nBODY", 200, "BODY"},
      {"RTSP status line", "RTSP/1.0 454 Session Not Found\r\n\r\n", 454, ""},
      {"status not a number", "HTTP/1.0 abc OK\r\n\r\n", 0,
       "in doRTSP, status code is not an int: abc, "},
      {"no status field", "HTTP/1.0\r\n\r\n", 0, "in doRTSP, status code is not an int: , "},
      {"header line without colon", "HTTP/1.0 200 OK\r\nnocolon\r\n\r\n", 0,
       "in doRTSP, invalid incoming header line: nocolon, invalid response"},
      {"Basic only is returned as it came",
       "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\n\r\n", 401, ""},
      {"too many header lines", "HTTP/1.0 200 OK\r\n" + lines + "\r\n", 0,
       "more than 100 header lines"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::client::rawtest::RawServer server([&](const auto&) { return c.answer; });
    DigestHandler h;
    std::stop_source stop;
    auto r = h.DoDigestAuth(
        Side("GET", "http://localhost:" + std::to_string(server.port()), "c1", stop.get_token()),
        "root", [] { return std::string("pass"); });
    if (c.status == 0) {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().Message(), HasSubstr(c.error_or_body));
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status_code, c.status);
    // This holds for the Basic case too, whose answer does carry the header: the caller gets the
    // 401 without it.
    EXPECT_FALSE(r->header.Has("Www-Authenticate"));
    std::string body;
    if (!c.error_or_body.empty()) {
      // The body's bytes can arrive together with the head, so they must be handed on by the first
      // reads and not lost. The wait stops at the expected size and needs no end of stream.
      ASSERT_TRUE(ReadUntil(*r->body, body, [&](const std::string& b) {
        return b.size() >= c.error_or_body.size();
      }));
      EXPECT_EQ(body, c.error_or_body);
    }
    if (c.status == 200) {
      EXPECT_EQ(r->header.Get("X-A"), "1");
    }
    r->body->Close();
    // The server gives the same answer to each request, so a retry after the Basic 401 would show
    // up here as a second one.
    ASSERT_EQ(server.Requests().size(), 1u);
    const auto reqs = server.Requests();
    const auto& req = reqs[0];
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.target, "/tarn-media/media.amp?video=0&audio=0&event=on");
    EXPECT_EQ(req.Header("Host"), "localhost") << "the host name alone";
    EXPECT_FALSE(req.Header(kLineTransformerHeader)) << "removed before sending";
    EXPECT_FALSE(req.Header("Content-Length"));
    bool canonical = false;
    // Side sets the name in lower case; the exact comparison of the names as received shows that
    // it was written in canonical form.
    for (const auto& [k, v] : req.headers) canonical = canonical || k == "X-Sessioncookie";
    EXPECT_TRUE(canonical);
  }
}

TEST(TunnelEdges, ChallengeParts) {
  // Parts that were not asked for, such as stale, do no harm, and quotes are removed from the
  // values.
  auto ok = GetPartsValues(R"(realm="TARN_X", nonce="abc", stale=FALSE)", {"realm", "nonce"});
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["realm"], "TARN_X");
  EXPECT_EQ((*ok)["nonce"], "abc");
  // A part without "=" fails the whole line, even though the realm asked for was found. The blank
  // after the comma is still in the part as reported.
  auto bad = GetPartsValues(R"(realm="r", junk)", {"realm"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(
      bad.error().Message(),
      R"(authline split gave '[]string{" junk"}', part was ' junk', complete line was 'realm="r", junk')");
  auto missing = GetPartsValues(R"(realm="r")", {"realm", "nonce"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "could not find digest component nonce in parts");

  // Scheme, host and port are dropped, while query and fragment stay in the URI. An unknown method
  // or a line without the RTSP version is refused below.
  auto res = GetRtspResource("PLAY rtsp://h:554/tarn-media/media.amp?video=0#f RTSP/1.0");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->method, "PLAY");
  EXPECT_EQ(res->uri, "/tarn-media/media.amp?video=0#f");
  EXPECT_FALSE(GetRtspResource("FETCH rtsp://h/x RTSP/1.0"));
  EXPECT_FALSE(GetRtspResource("PLAY rtsp://h/x"));
}

}  // namespace
}  // namespace metadataevents::httpnet
