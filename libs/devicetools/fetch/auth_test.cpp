/*
 * Drives AuthTransport against a scripted transport that stands in for the device, with no network
 * involved. Each test gives FakeTransport a script that decides the reply from the request, runs
 * RoundTrip and then inspects the recorded requests: how many there were, which carried an
 * Authorization and what it said. An exchange that is challenged and answered leaves two records,
 * the bare request and the retry, and the indexes into seen rest on that. StateFor shows what the
 * transport kept afterwards.
 */
#include "devicetools/fetch/auth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "devicetools/errors/errors.h"
#include "httpclient/auth.h"
#include "testing/simdevice/digestcheck.h"

namespace devicetools::fetch {
namespace {

using ::testing::HasSubstr;

// Records every request and answers it with the script's reply.
class FakeTransport : public RoundTripper {
 public:
  using Script = std::function<http::client::Response(const Request&, int n)>;
  explicit FakeTransport(Script s) : script_(std::move(s)) {}
  errors::Result<http::client::Response> RoundTrip(const Request& req) override {
    // The script runs under the lock too, so concurrent requests are recorded and answered one at
    // a time. Tests read seen without the lock, which is sound once their calls have returned and
    // their threads are joined.
    std::lock_guard l(mu_);
    // Recorded before the script runs, so n is 1 for the first request.
    seen.push_back(req);
    return script_(req, static_cast<int>(seen.size()));
  }
  std::vector<Request> seen;

 private:
  std::mutex mu_;
  Script script_;
};

// With no challenges given, a 401 carries no WWW-Authenticate header at all, which is a case of
// its own in ChallengesThatCannotBeRead.
http::client::Response Reply(int status, std::vector<std::string> challenges = {}) {
  http::client::Response r;
  r.status_code = status;
  for (auto& c : challenges) r.header.Add("WWW-Authenticate", std::move(c));
  return r;
}

const std::string kDigest = "Digest realm=\"TARN_X\", nonce=\"n1\", algorithm=MD5, qop=\"auth\"";

// 401 with the challenges until the request carries an Authorization header.
FakeTransport::Script ChallengeUnlessAuthorized(std::vector<std::string> challenges) {
  // The mere presence of the header satisfies this script. A 200 therefore shows that an answer
  // was sent, not that it was right; the tests check its content separately.
  return [challenges](const Request& req, int) {
    return req.header.Has("Authorization") ? Reply(200) : Reply(401, challenges);
  };
}

// The default URL has a query on purpose: the digest must cover it, while error texts must leave
// it out.
Request Get(std::string url = "http://127.0.0.1:8080/tarn-cgi/x.cgi?a=1") {
  Request r;
  r.url = std::move(url);
  r.credentials = Credentials{"root", "pass"};
  return r;
}

// A missing or unreadable header gives an empty map, so a lookup with [] yields "" and the
// comparison fails instead of the test crashing.
std::map<std::string, std::string> Answer(const Request& req) {
  auto a = simdevice::ParseDigestAnswer(req.header.Get("Authorization"));
  return a ? *a : std::map<std::string, std::string>{};
}

std::shared_ptr<FakeTransport> Fake(FakeTransport::Script s) {
  return std::make_shared<FakeTransport>(std::move(s));
}

// The four records are bare, count 1, bare, count 2. The second exchange gets nonce n1 again, so
// Store keeps the count and Load raises it from 1 to 2.
TEST(AuthTransportTest, AnswersEachChallengeAndContinuesTheCountOfARepeatedNonce) {
  auto fake = Fake(ChallengeUnlessAuthorized({kDigest}));
  AuthTransport t({false, fake});
  auto r = t.RoundTrip(Get());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status_code, 200);
  ASSERT_EQ(fake->seen.size(), 2u);
  EXPECT_FALSE(fake->seen[0].header.Has("Authorization"));
  auto a = Answer(fake->seen[1]);
  EXPECT_EQ(a["nc"], "00000001");
  // The answer is one that a server checking Digest independently accepts.
  simdevice::DigestChallenge ch{"TARN_X", "n1", "auth", ""};
  // The path is checked together with its query, since the digest's uri is the full request
  // target.
  auto verdict = simdevice::CheckDigest(a, ch, "GET", "/tarn-cgi/x.cgi?a=1", "pass");
  EXPECT_TRUE(verdict.ok) << verdict.reason;

  // The next exchange is challenged again first; the same nonce continues its count.
  ASSERT_TRUE(t.RoundTrip(Get()));
  ASSERT_EQ(fake->seen.size(), 4u);
  EXPECT_FALSE(fake->seen[2].header.Has("Authorization"));
  EXPECT_EQ(Answer(fake->seen[3])["nc"], "00000002");
}

TEST(AuthTransportTest, WritesTheDirectivesInOrder) {
  auto fake = Fake(ChallengeUnlessAuthorized(
      {"Digest realm=\"r\", nonce=\"n\", algorithm=MD5, qop=\"auth\", opaque=\"o\""}));
  AuthTransport t({false, fake});
  ASSERT_TRUE(t.RoundTrip(Get("http://h/p")));
  std::string v = fake->seen[1].header.Get("Authorization");
  // The client nonce is random and changes the response with it, so both are matched by shape: 16
  // and 32 hex digits. The other directives are fixed, including which of them are quoted.
  EXPECT_THAT(v, ::testing::MatchesRegex(
                     "Digest username=\"root\", realm=\"r\", uri=\"/p\", algorithm=MD5, "
                     "nonce=\"n\", nc=00000001, cnonce=\"[0-9a-f]{16}\", qop=auth, "
                     "response=\"[0-9a-f]{32}\", opaque=\"o\""));
}

TEST(AuthTransportTest, ChallengeWithoutQopIsAnsweredOverNonceAlone) {
  auto fake = Fake(ChallengeUnlessAuthorized({"Digest realm=\"r\", nonce=\"n\""}));
  AuthTransport t({false, fake});
  ASSERT_TRUE(t.RoundTrip(Get("http://h/p")));
  auto a = Answer(fake->seen[1]);
  // The sum is zero only if all four directives are absent.
  EXPECT_EQ(a.count("nc") + a.count("cnonce") + a.count("qop") + a.count("algorithm"), 0u);
  // The expected response is computed by hand as MD5(ha1:nonce:ha2), with no count, client nonce
  // or qop between them.
  const std::string ha1 = http::client::MD5Hex("root:r:pass");
  const std::string ha2 = http::client::MD5Hex("GET:/p");
  EXPECT_EQ(a["response"], http::client::MD5Hex(ha1 + ":n:" + ha2));
}

// Digest wins whatever its position, and Basic is answered only when allowed. In the rows with an
// empty sent_scheme, the device's 401 comes back as a result, not as an error.
TEST(AuthTransportTest, ChoosesTheChallengeToAnswer) {
  const std::string basic = "Basic realm=\"TARN_X\"";
  struct Case {
    std::vector<std::string> challenges;
    bool allow_basic;
    std::string sent_scheme;  // of the second request, "" = none
    int status;
  };
  const Case cases[] = {
      {{kDigest, basic}, false, "Digest", 200},
      {{basic, kDigest}, false, "Digest", 200},
      {{basic, kDigest}, true, "Digest", 200},
      {{basic}, false, "", 401},
      {{basic}, true, "Basic", 200},
      {{"Negotiate abc"}, false, "", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.challenges.front() + (c.allow_basic ? " basic allowed" : ""));
    auto fake = Fake(ChallengeUnlessAuthorized(c.challenges));
    AuthTransport t({c.allow_basic, fake});
    auto r = t.RoundTrip(Get());
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status_code, c.status);
    // There is a second request even when no challenge can be answered: the chosen state is then
    // kNone and the retry goes out bare.
    ASSERT_EQ(fake->seen.size(), 2u);
    EXPECT_FALSE(fake->seen[0].header.Has("Authorization"));
    std::string auth = fake->seen[1].header.Get("Authorization");
    // For an empty header find returns npos and substr gives "", which is how the rows without an
    // answer are matched.
    EXPECT_EQ(auth.substr(0, auth.find(' ')), c.sent_scheme);
    if (c.sent_scheme == "Basic") {
      EXPECT_EQ(auth, "Basic cm9vdDpwYXNz");
    }
  }
}

TEST(AuthTransportTest, SecondChallengeEndsTheRoundTrip) {
  // A device that refuses every answer.
  auto refuse = [](std::string second) {
    return [second](const Request& req, int) {
      // A bare request gets the ordinary challenge and an answered one gets the second, so each
      // exchange reaches its retry before it ends.
      return Reply(401, {req.header.Has("Authorization") ? second : kDigest});
    };
  };
  {
    // The upper-case TRUE also checks that the stale flag is read without regard to case.
    auto fake = Fake(refuse("Digest realm=\"TARN_X\", nonce=\"n2\", qop=\"auth\", stale=TRUE"));
    AuthTransport t({false, fake});
    auto r = t.RoundTrip(Get());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              "Get \"http://127.0.0.1:8080/tarn-cgi/x.cgi\": unexpected invalidated nonce");
    // A stale nonce does not lead to a third request; the exchange ends in an error after the
    // retry.
    EXPECT_EQ(fake->seen.size(), 2u);
  }
  {
    auto fake = Fake(refuse("Digest realm=\"TARN_X\", nonce=\"n2\", qop=\"auth\""));
    AuthTransport t({false, fake});
    auto r = t.RoundTrip(Get());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status_code, 401);
    EXPECT_EQ(fake->seen.size(), 2u);
    // The last challenge is the one kept.
    EXPECT_EQ(t.StateFor("http://127.0.0.1:8080/")->nonce, "n2");
  }
}

// The third row shows that a malformed Digest value fails the exchange although a good one
// precedes it. In the fourth the realm's quote is not closed before the nonce, so the parameters
// cannot be read.
TEST(AuthTransportTest, ChallengesThatCannotBeRead) {
  struct Case {
    std::vector<std::string> challenges;
    std::string error;
  };
  const Case cases[] = {
      {{"Digest nonce=\"n\", qop=\"auth\""}, "malformed digest challenge"},
      {{"Digest realm=\"r\", qop=\"auth\""}, "malformed digest challenge"},
      {{kDigest, "Digest nonce=\"n\""}, "malformed digest challenge"},
      {{"Digest realm=\"r, nonce=\"n\""}, "malformed digest challenge"},
      {{}, "401 response must have at least one WWW-Authenticate header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto fake = Fake(ChallengeUnlessAuthorized(c.challenges));
    AuthTransport t({false, fake});
    auto r = t.RoundTrip(Get("http://h/"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "Get \"http://h/\": " + c.error);
    // The failure comes while the first 401 is being read, so no retry is sent.
    EXPECT_EQ(fake->seen.size(), 1u);
  }
  auto fake = Fake(ChallengeUnlessAuthorized({"Digest realm=\"r\""}));
  AuthTransport t({false, fake});
  // Adding the method and URL to the text must not hide the kind of the error underneath.
  EXPECT_TRUE(errkind::IsKind(t.RoundTrip(Get()).error(), errkind::ErrMalformedDigestChallenge));
}

TEST(AuthTransportTest, QopListOfferingAuthIsAnsweredWithAuth) {
  // "auth" must be found at either end of the list, with or without a space after the comma.
  for (const char* qop : {"auth,auth-int", "auth-int, auth"}) {
    SCOPED_TRACE(qop);
    auto fake = Fake(ChallengeUnlessAuthorized(
        {fmt::format("Digest realm=\"r\", nonce=\"n\", qop=\"{}\"", qop)}));
    AuthTransport t({false, fake});
    ASSERT_TRUE(t.RoundTrip(Get()));
    EXPECT_EQ(Answer(fake->seen[1])["qop"], "auth");
  }
}

TEST(AuthTransportTest, UnanswerableChallengeIsNotKept) {
  struct Case {
    std::string challenge;
    std::string error;
  };
  const Case cases[] = {
      {"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"",
       "[Digest]: unsupported qop: \"auth-int\""},
      {"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256, qop=\"auth\"",
       "[digest]: unsupported algorithm: \"SHA-256\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.challenge);
    // The device offers only that challenge at first, then (changed settings) MD5 with auth.
    bool changed = false;
    // The script captures changed by reference, so setting it later switches the challenge of the
    // same device and the same transport.
    auto fake = Fake([&](const Request& req, int) {
      if (req.header.Has("Authorization")) return Reply(200);
      return Reply(401, {changed ? kDigest : c.challenge});
    });
    AuthTransport t({false, fake});
    auto r = t.RoundTrip(Get("http://h/"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "Get \"http://h/\": " + c.error);
    // The answer fails to compute before the retry is sent, so the device sees just the bare
    // request.
    EXPECT_EQ(fake->seen.size(), 1u);
    // The entry still exists after Forget, with its state reset, which is why the result can be
    // dereferenced.
    EXPECT_EQ(t.StateFor("http://h/")->scheme, AuthScheme::kNone);

    changed = true;
    auto again = t.RoundTrip(Get("http://h/"));
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(again->status_code, 200);
    // One request from the failed exchange and two from the successful one.
    ASSERT_EQ(fake->seen.size(), 3u);
    EXPECT_FALSE(fake->seen[1].header.Has("Authorization"));
  }
}

// This script accepts nothing but a Digest answer, so the bearer value is refused first. The retry
// must replace that header, not add to it.
TEST(AuthTransportTest, CallersAuthorizationGoesFirstThenTheComputedAnswer) {
  auto fake = Fake([](const Request& req, int) {
    return req.header.Get("Authorization").rfind("Digest ", 0) == 0 ? Reply(200)
                                                                    : Reply(401, {kDigest});
  });
  AuthTransport t({false, fake});
  Request req = Get();
  req.header.Set("Authorization", "Bearer token");
  ASSERT_TRUE(t.RoundTrip(req));
  ASSERT_EQ(fake->seen.size(), 2u);
  EXPECT_EQ(fake->seen[0].header.Get("Authorization"), "Bearer token");
  EXPECT_EQ(Answer(fake->seen[1])["username"], "root");
}

TEST(AuthTransportTest, ReadOnceBodyIsSentTwiceWhole) {
  auto fake = Fake(ChallengeUnlessAuthorized({kDigest}));
  AuthTransport t({false, fake});
  Request req = Get();
  req.method = "POST";
  req.body_reader = std::make_shared<http::client::StringReader>("{\"a\":1}");
  // The reader can be drained once, so both records having the full text shows that it was
  // buffered before the first send. The reader itself must be gone from what is sent.
  ASSERT_TRUE(t.RoundTrip(req));
  ASSERT_EQ(fake->seen.size(), 2u);
  for (const auto& s : fake->seen) {
    ASSERT_TRUE(s.body);
    EXPECT_EQ(*s.body, "{\"a\":1}");
    EXPECT_FALSE(s.body_reader);
  }
}

TEST(AuthTransportTest, StateIsKeptPerHostAndPort) {
  // Each port is its own device with its own nonce.
  auto fake = Fake([](const Request& req, int) {
    const std::string nonce = req.url.find(":8081") != std::string::npos ? "B" : "A";
    auto a = simdevice::ParseDigestAnswer(req.header.Get("Authorization"));
    // An answer is accepted only with the nonce of its own port, so a state mixed up between the
    // two ports would show as a 401.
    if (a && (*a)["nonce"] == nonce) return Reply(200);
    return Reply(401, {"Digest realm=\"r\", nonce=\"" + nonce + "\", qop=\"auth\""});
  });
  AuthTransport t({false, fake});
  for (const char* url : {"http://127.0.0.1:8080/", "http://127.0.0.1:8081/"}) {
    ASSERT_EQ(t.RoundTrip(Get(url))->status_code, 200);
  }
  EXPECT_EQ(fake->seen.size(), 4u);
  for (const char* url : {"http://127.0.0.1:8080/x", "http://127.0.0.1:8081/x"}) {
    ASSERT_EQ(t.RoundTrip(Get(url))->status_code, 200);
  }
  // The second round adds four more requests, because each exchange starts bare even when a
  // challenge is cached.
  EXPECT_EQ(fake->seen.size(), 8u);
  EXPECT_EQ(t.StateFor("http://127.0.0.1:8080/")->nonce, "A");
  EXPECT_EQ(t.StateFor("http://127.0.0.1:8081/")->nonce, "B");
  // Default ports are the scheme's.
  EXPECT_EQ(HostKey("http://Dev.example/").value(), "dev.example:80");
  EXPECT_EQ(HostKey("https://[::1]/").value(), "[::1]:443");
}

TEST(AuthTransportTest, RequestCredentialsWinOverStoredOnes) {
  auto fake = Fake(ChallengeUnlessAuthorized({kDigest}));
  AuthTransport t({false, fake});
  t.AddCredentials("http://127.0.0.1:8080/", "proxyuser", "proxypass");
  Request without = Get();
  without.credentials.reset();
  ASSERT_TRUE(t.RoundTrip(without));
  // Records 0 and 1 belong to the exchange without credentials of its own, 2 and 3 to the one that
  // brings them.
  EXPECT_EQ(Answer(fake->seen[1])["username"], "proxyuser");
  ASSERT_TRUE(t.RoundTrip(Get()));
  EXPECT_EQ(Answer(fake->seen[3])["username"], "root");
  // The stored credentials belong to their port only.
  Request other = Get("http://127.0.0.1:9090/");
  other.credentials.reset();
  ASSERT_TRUE(t.RoundTrip(other));
  // Port 9090 has its own entry, created by Store without a user name, so nothing stored for port
  // 8080 appears in its answer.
  EXPECT_EQ(Answer(fake->seen.back())["username"], "");
}

TEST(AuthTransportTest, ConcurrentRequestsOnOneNonceGetDistinctCounts) {
  auto fake = Fake(ChallengeUnlessAuthorized({kDigest}));
  AuthTransport t({false, fake});
  // This first exchange stores the nonce and uses count 1, so the threads continue an existing
  // count instead of racing to create it.
  ASSERT_TRUE(t.RoundTrip(Get()));
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 10; ++j) ASSERT_TRUE(t.RoundTrip(Get()));
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> ncs;
  size_t answers = 0;
  for (const auto& seen : fake->seen) {
    if (!seen.header.Has("Authorization")) continue;
    ++answers;
    ncs.insert(Answer(seen)["nc"]);
  }
  // One answer from the first exchange plus 8 threads with 10 exchanges each.
  EXPECT_EQ(answers, 81u);
  // The set merges equal counts, so the sizes agree only if no count was used twice.
  EXPECT_EQ(ncs.size(), answers);
}

// A device's challenge was cached; then something else answers at its address.
TEST(AuthTransportTest, NothingAtADevicesAddressSeesCredentialsBeforeItChallenges) {
  for (const std::string& challenge : {kDigest, std::string("Basic realm=\"TARN_X\"")}) {
    SCOPED_TRACE(challenge);
    bool impostor = false;
    auto fake = Fake([&](const Request& req, int) {
      // The newcomer accepts without a challenge, so a credential sent from the cache would show
      // up in the last record.
      if (impostor) return Reply(200);
      return req.header.Has("Authorization") ? Reply(200) : Reply(401, {challenge});
    });
    // Basic is allowed here so that both schemes reach a cached state; otherwise the Basic row
    // would keep kNone.
    AuthTransport t({true, fake});
    ASSERT_TRUE(t.RoundTrip(Get()));
    ASSERT_NE(t.StateFor(Get().url)->scheme, AuthScheme::kNone);
    impostor = true;
    const size_t before = fake->seen.size();
    auto r = t.RoundTrip(Get());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status_code, 200);
    // Exactly one more request: a 200 to the bare request ends the exchange without a retry.
    ASSERT_EQ(fake->seen.size(), before + 1);
    EXPECT_FALSE(fake->seen.back().header.Has("Authorization"));
  }
}

TEST(AuthTransportTest, OnlyAChallengeNamingTheExpectedSerialIsAnswered) {
  struct Case {
    std::string challenge;
    bool answered;
  } cases[] = {
      {"Digest realm=\"TARN_ACCC8E012345\", nonce=\"n\", qop=\"auth\"", true},
      {"Digest realm=\"tarn_accc8e012345\", nonce=\"n\", qop=\"auth\"", true},
      {"Digest realm=\"TARN_ACCC8E099999\", nonce=\"n\", qop=\"auth\"", false},
      {"Digest realm=\"somewhere\", nonce=\"n\", qop=\"auth\"", false},
      {"Basic realm=\"TARN_ACCC8E099999\"", false},
  };
  for (const auto& c : cases) {
    // The serial is given once through the request and once through ExpectSerial, there in lower
    // case, and both ways must give the same outcome and the same upper-case error text.
    for (bool stored : {false, true}) {
      SCOPED_TRACE(c.challenge + (stored ? " (stored serial)" : " (request's serial)"));
      auto fake = Fake(ChallengeUnlessAuthorized({c.challenge}));
      AuthTransport t({true, fake});
      Request req = Get();
      if (stored)
        t.ExpectSerial(req.url, "accc8e012345");
      else
        req.expected_serial = "ACCC8E012345";
      auto r = t.RoundTrip(req);
      EXPECT_EQ(r.has_value(), c.answered) << (r ? "" : r.error().Message());
      // The address comparison singles out the first record: it must be bare, and a later one must
      // carry an answer.
      for (const auto& seen : fake->seen)
        EXPECT_EQ(seen.header.Has("Authorization"), &seen != &fake->seen[0]);
      EXPECT_EQ(fake->seen.size(), c.answered ? 2u : 1u);
      if (!c.answered) {
        EXPECT_THAT(r.error().Message(),
                    HasSubstr("device serial did not match expected \"ACCC8E012345\""));
        // With the serial in the request no entry was ever created, so StateFor is empty; with a
        // stored serial the entry exists and its state is clear. value_or covers both.
        EXPECT_EQ(t.StateFor(req.url).value_or(AuthState{}).scheme, AuthScheme::kNone);
      }
    }
  }
}

TEST(AuthTransportTest, ACachedChallengeIsDroppedWhenTheAddressStopsAnswering) {
  bool down = false;
  class Flaky : public RoundTripper {
   public:
    // down_ refers to the test's own variable, so the connection can be made to fail after the
    // transport has been built.
    Flaky(std::shared_ptr<FakeTransport> f, bool& down) : f_(std::move(f)), down_(down) {}
    errors::Result<http::client::Response> RoundTrip(const Request& req) override {
      if (down_) return errors::Fail("connection refused");
      return f_->RoundTrip(req);
    }
    std::shared_ptr<FakeTransport> f_;
    bool& down_;
  };
  auto fake = Fake(ChallengeUnlessAuthorized({kDigest}));
  AuthTransport t({false, std::make_shared<Flaky>(fake, down)});
  ASSERT_TRUE(t.RoundTrip(Get()));
  EXPECT_EQ(t.StateFor(Get().url)->nonce, "n1");
  down = true;
  EXPECT_FALSE(t.RoundTrip(Get()));
  // The entry itself outlives the failure; only its challenge is gone, so the next one starts a
  // new count.
  EXPECT_EQ(t.StateFor(Get().url)->scheme, AuthScheme::kNone);
}

}  // namespace
}  // namespace devicetools::fetch
