/*
 * Runs the token checks, the middleware and the WebSocket path with keys and certificates
 * generated by the test helpers. Chain puts a recording route behind the real middleware, so
 * header tests see both the status and whether the route was reached; tests of exact error texts
 * call the validating functions directly. The expiry tests hand a FakeWebSocket, whose Read blocks
 * until Close, to the session that the middleware wrapped. Times come from the host clock, so the
 * claims are set relative to now.
 */
#include "api/userauthorization/userauthorization.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>

#include "base/base64/base64.h"
#include "http/websocket.h"
#include "testing/certs/certs.h"
#include "testing/jwt/jwt.h"

namespace userauthorization {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr char kOrg[] = "0b9c6ad2-7d3e-4a59-9a43-5f1f4b0d7e11";

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

using testjwt::Mint;
using testjwt::Sign;

// A payload that passes, for tests to change claim by claim. The inner braces around "qiv_admin"
// make an array of one string. "iat" and "nbf" lie 10 s back and "exp" an hour ahead, so neither
// rounding nor a slow run spoils the token.
Json ValidClaims() {
  return Json{{"iss", "JWTSigner"}, {"organizationId", kOrg}, {"operations", {"qiv_admin"}},
              {"sub", "user-1"},    {"exp", Now() + 3600},    {"iat", Now() - 10},
              {"nbf", Now() - 10}};
}

struct KeyPair {
  std::string key_pem;
  std::string cert_pem;
};

KeyPair MakeCA(certs::KeyType type) {
  auto ca = certs::NewCA({.common_name = "org CA", .organization = kOrg}, type);
  EXPECT_TRUE(ca.has_value());
  return {ca->key_pem, ca->cert_pem};
}

// Makes the key and self-signed certificate of the ES512 case. If signing fails the certificate is
// empty, FromPEM finds no key in it and the tokens are refused.
KeyPair MakeP521CA() {
  std::string key = testjwt::GenerateKeyPem("EC", "P-521");
  certs::CertSpec spec;
  spec.subject.common_name = "org CA";
  spec.is_ca = true;
  auto cert = certs::SelfSign(key, spec);
  EXPECT_TRUE(cert.has_value()) << (cert ? "" : cert.error().Message());
  return {key, cert ? *cert : ""};
}

// A test route behind the middleware that records what reached it.
struct Chain {
  // The route captures this, so a Chain must stay where it was built: the handler of a copy would
  // still write to the first object.
  explicit Chain(const std::string& ca_pem) {
    handler = NewUserAuthorizationMiddleware(ca_pem, kOrg)([this](http::Request& req) {
      reached = true;
      context = req.context;
      return http::Response::Text(200, "ok");
    });
  }
  // reached is cleared for each call, but context keeps what the last admitted request left, so it
  // is meaningful only when reached is true.
  http::Response Call(const std::string& token, std::string target = "/query",
                      std::string method = "POST") {
    http::Request req;
    req.method = std::move(method);
    req.target = target;
    req.path = target.substr(0, target.find('?'));
    // An empty token sends no header at all. The lower-case name also shows that the lookup of
    // kHeader ignores letter case.
    if (!token.empty()) req.headers.Set("x-tarn-user-permission", token);
    reached = false;
    return handler(req);
  }
  http::Handler handler;
  bool reached = false;
  Context context;
};

TEST(Token, EverySupportedAlgorithmReachesTheRouteWithTheCaller) {
  KeyPair rsa = MakeCA(certs::KeyType::kRSA2048), p256 = MakeCA(certs::KeyType::kECP256),
          p384 = MakeCA(certs::KeyType::kECP384), p521 = MakeP521CA();
  struct Case {
    const KeyPair* ca;
    const char* alg;
  } cases[] = {{&rsa, "RS256"},  {&rsa, "RS384"},  {&rsa, "RS512"},
               {&rsa, "PS256"},  {&rsa, "PS384"},  {&rsa, "PS512"},
               {&p256, "ES256"}, {&p384, "ES384"}, {&p521, "ES512"}};
  for (const auto& c : cases) {
    Chain chain(c.ca->cert_pem);
    Json claims = ValidClaims();
    // The number and the null must be dropped and the order of the two strings kept, with the
    // token still accepted.
    claims["operations"] = {"qiv_viewer", 7, "qiv_admin", nullptr};
    auto res = chain.Call(Mint(c.alg, c.ca->key_pem, claims));
    EXPECT_EQ(res.status, 200) << c.alg;
    ASSERT_TRUE(chain.reached) << c.alg;
    EXPECT_EQ(UserIDFromContext(chain.context), "user-1");
    EXPECT_EQ(OperationsFromContext(chain.context),
              (std::vector<std::string>{"qiv_viewer", "qiv_admin"}));
    EXPECT_TRUE(CallerIsValidatedAdmin(chain.context));
  }
}

TEST(Token, RefusalsAre401WithAnEmptyBody) {
  KeyPair ca = MakeCA(certs::KeyType::kRSA2048), other = MakeCA(certs::KeyType::kRSA2048),
          ec = MakeCA(certs::KeyType::kECP256);
  auto public_pem = certs::PublicKeyPem(ca.cert_pem);
  ASSERT_TRUE(public_pem.has_value());
  // Gives valid claims with one of them replaced, or removed when the value is discarded. A null
  // could not serve as that marker, since it is itself a value a claim can hold.
  auto with = [](const char* name, Json value) {
    Json c = ValidClaims();
    if (value.is_discarded()) {
      c.erase(name);
    } else {
      c[name] = std::move(value);
    }
    return c;
  };
  const Json kErase = Json(Json::value_t::discarded);
  std::string valid = Mint("RS256", ca.key_pem, ValidClaims());
  std::string tampered = valid;
  // The fifth character from the end is changed, not the last: 342 characters carry 2052 bits for
  // the 2048 of the signature, so four bits of the last one are unused and a change there might
  // not alter the bytes. Choosing between A and B makes sure that the character differs.
  tampered[tampered.size() - 5] = tampered[tampered.size() - 5] == 'A' ? 'B' : 'A';
  // The 60 s margin of "nbf" and "iat" leaves time to reach the check. "expires now" is refused
  // however soon the check comes, because a token ends at the second that "exp" names.
  struct Case {
    const char* name;
    std::string token;
  } cases[] = {
      {"signed by another key", Mint("RS256", other.key_pem, ValidClaims())},
      {"signature tampered", tampered},
      {"alg none", Mint("none", "", ValidClaims())},
      {"alg None with a signature", Mint("None", ca.key_pem, ValidClaims())},
      {"HS256 keyed with the public key", Mint("HS256", *public_pem, ValidClaims())},
      {"HS256 keyed with the certificate", Mint("HS256", ca.cert_pem, ValidClaims())},
      {"ES256 on an RSA key", Mint("ES256", ec.key_pem, ValidClaims())},
      {"alg missing",
       [&] {
         // The signature is a real RS256 one over this input, so the refusal is due to the missing
         // "alg" and not to a bad signature.
         std::string input = base64::EncodeRawURL(R"({"typ":"JWT"})") + "." +
                             base64::EncodeRawURL(ValidClaims().dump());
         return input + "." + base64::EncodeRawURL(Sign("RS256", ca.key_pem, input));
       }()},
      {"expired", Mint("RS256", ca.key_pem, with("exp", Now() - 1))},
      {"expires now", Mint("RS256", ca.key_pem, with("exp", Now()))},
      {"not valid yet", Mint("RS256", ca.key_pem, with("nbf", Now() + 60))},
      {"issued in the future", Mint("RS256", ca.key_pem, with("iat", Now() + 60))},
      {"exp not a number", Mint("RS256", ca.key_pem, with("exp", std::to_string(Now() + 3600)))},
      {"wrong issuer", Mint("RS256", ca.key_pem, with("iss", "jwtsigner"))},
      {"issuer missing", Mint("RS256", ca.key_pem, with("iss", kErase))},
      {"wrong organisation", Mint("RS256", ca.key_pem, with("organizationId", "another-org"))},
      {"organisation a number", Mint("RS256", ca.key_pem, with("organizationId", 5))},
      {"organisation missing", Mint("RS256", ca.key_pem, with("organizationId", kErase))},
      {"operations missing", Mint("RS256", ca.key_pem, with("operations", kErase))},
      {"operations not an array", Mint("RS256", ca.key_pem, with("operations", "qiv_admin"))},
      {"sub missing", Mint("RS256", ca.key_pem, with("sub", kErase))},
      {"sub a number", Mint("RS256", ca.key_pem, with("sub", 42))},
      {"two segments", valid.substr(0, valid.rfind('.'))},
      {"four segments", valid + ".x"},
      {"padded base64", valid + "=="},
      {"no header", ""},
  };
  Chain chain(ca.cert_pem);
  // The untouched token passes first, which ties the refusals below to what the rows changed and
  // not to the chain.
  ASSERT_EQ(chain.Call(valid).status, 200);
  for (const auto& c : cases) {
    auto res = chain.Call(c.token);
    EXPECT_EQ(res.status, 401) << c.name;
    EXPECT_EQ(res.body, "") << c.name;
    EXPECT_FALSE(res.headers.Has("WWW-Authenticate")) << c.name;
    EXPECT_FALSE(chain.reached) << c.name;
  }
  // ES384 names a curve other than the key's.
  KeyPair p384 = MakeCA(certs::KeyType::kECP384);
  Chain ec_chain(ec.cert_pem);
  EXPECT_EQ(ec_chain.Call(Mint("ES384", p384.key_pem, ValidClaims())).status, 401);
  EXPECT_EQ(ec_chain.Call(Mint("RS256", ca.key_pem, ValidClaims())).status, 401);
  EXPECT_EQ(ec_chain.Call(Mint("ES256", ec.key_pem, ValidClaims())).status, 200);
}

TEST(Token, ChecksRunInOrderWithTheirTexts) {
  KeyPair ca = MakeCA(certs::KeyType::kECP256);
  auto cert = CACertificate::FromPEM(ca.cert_pem);
  auto check = [&](Json claims) {
    auto r = validateToken(Mint("ES256", ca.key_pem, claims), kOrg, *cert);
    return r ? std::string("ok") : r.error().Message();
  };
  // Issuer, organisation and "sub" are wrong together; each repair uncovers the next error, which
  // shows the order of the checks.
  Json c = ValidClaims();
  c["iss"] = "other";
  c["organizationId"] = "x";
  c.erase("sub");
  EXPECT_EQ(check(c), "token issues is incorrect, expected 'JWTSigner'");
  c["iss"] = "JWTSigner";
  EXPECT_EQ(
      check(c),
      fmt::format(
          "OrgID mismatch: tried to validate token for orgId x, but SC is provisioned for org {}",
          kOrg));
  c["organizationId"] = kOrg;
  EXPECT_EQ(check(c), "sub missing from permission token");
  c["sub"] = "u";
  c["operations"] = Json::array({1, 2});
  auto ok = validateToken(Mint("ES256", ca.key_pem, c), kOrg, *cert);
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->operations.empty());
  // Time claims of 0 count as absent; a token without exp never expires.
  c["exp"] = 0;
  c["nbf"] = 0;
  c["iat"] = 0;
  EXPECT_EQ(check(c), "ok");
  c.erase("exp");
  // validateToken does not return the expiry, so the fuller function is called here.
  auto claims = ValidateTokenClaims(Mint("ES256", ca.key_pem, c), kOrg, *cert);
  ASSERT_TRUE(claims.has_value());
  EXPECT_FALSE(claims->expires.has_value());

  // A CA whose key is neither RSA nor ECDSA refuses every token.
  std::string ed_pem = testjwt::GenerateKeyPem("ED25519");
  certs::CertSpec spec;
  spec.subject.common_name = "ed";
  spec.is_ca = true;
  auto ed_cert = certs::SelfSign(ed_pem, spec);
  // The token is well signed, yet the key is examined before it. If the Ed25519 certificate could
  // not be made, a text that does not parse takes its place, and FromPEM marks both cases alike.
  for (const std::string& pem :
       {ed_cert.value_or(std::string("not a certificate")), std::string("garbage")}) {
    auto r =
        validateToken(Mint("ES256", ca.key_pem, ValidClaims()), kOrg, *CACertificate::FromPEM(pem));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), kNoUsableKey);
  }
}

TEST(Token, HeaderOfTenThousandBytesIsValidatedOneMoreIsRefused) {
  KeyPair ca = MakeCA(certs::KeyType::kRSA2048);
  Chain chain(ca.cert_pem);
  // Lengths are found before signing: an RSA-2048 signature is 342 base64url characters.
  auto sized = [&](std::size_t want) {
    // Padding alone cannot reach every length: n bytes take 4n/3 characters rounded up, so 6000
    // bytes give 8000 and 6001 give 8002, and 8001 does not occur. A longer "kid" shifts the
    // header's share until the sum fits. The 2 counts the dots.
    for (std::size_t kid = 0; kid < 8; ++kid) {
      Json header{{"alg", "RS256"}, {"kid", std::string(kid, 'k')}};
      for (std::size_t pad = 6000; pad < 8000; ++pad) {
        Json c = ValidClaims();
        c["pad"] = std::string(pad, 'p');
        std::size_t size = base64::EncodeRawURL(header.dump()).size() +
                           base64::EncodeRawURL(c.dump()).size() + 2 + 342;
        if (size == want) return Mint("RS256", ca.key_pem, c, header);
        // The size only grows with pad, so the wanted length has been jumped over and the next
        // "kid" is tried.
        if (size > want) break;
      }
    }
    ADD_FAILURE() << "no token of " << want << " bytes";
    return std::string();
  };
  EXPECT_EQ(sized(10000).size(), 10000u);
  EXPECT_EQ(chain.Call(sized(10000)).status, 200);
  EXPECT_EQ(chain.Call(sized(10001)).status, 401);
}

// A WebSocket that ends when it is closed.
class FakeWebSocket : public http::WebSocket {
 public:
  const std::string& Subprotocol() const override { return protocol_; }
  // Ignores the time-out and delivers no message: it waits for Close and then fails, which ends a
  // session's read loop.
  errors::Result<std::string> Read(std::optional<std::chrono::milliseconds>) override {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return closed_.has_value(); });
    return errors::Fail(http::ErrWebSocketClosed);
  }
  errors::Status Write(std::string_view) override { return {}; }
  errors::Status Ping(std::string_view) override { return {}; }
  // The lease calls this from a timer run while the session waits in Read, hence the mutex. The
  // waiter is notified after the lock is released, so it does not wake just to block on mu_.
  errors::Status Close(uint16_t code, std::string_view reason) override {
    {
      std::lock_guard l(mu_);
      closed_ = http::WebSocketCloseStatus{code, std::string(reason)};
      closed_at_ = std::chrono::system_clock::now();
    }
    cv_.notify_all();
    return {};
  }
  std::optional<http::WebSocketCloseStatus> PeerClose() const override { return std::nullopt; }
  std::optional<http::WebSocketCloseStatus> Closed() {
    std::lock_guard l(mu_);
    return closed_;
  }
  std::chrono::system_clock::time_point ClosedAt() {
    std::lock_guard l(mu_);
    return closed_at_;
  }

 private:
  std::string protocol_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<http::WebSocketCloseStatus> closed_;
  std::chrono::system_clock::time_point closed_at_;
};

http::Request Upgrade(std::string target) {
  http::Request req;
  req.method = "GET";
  req.target = target;
  req.path = target.substr(0, target.find('?'));
  req.headers.Set("Connection", "Upgrade");
  req.headers.Set("Upgrade", "websocket");
  req.headers.Set("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  req.headers.Set("Sec-WebSocket-Version", "13");
  return req;
}

TEST(WebSocket, UpgradeOfQueryAloneNeedsNoHeader) {
  KeyPair ca = MakeCA(certs::KeyType::kECP256);
  Chain chain(ca.cert_pem);
  auto call = [&](http::Request req) {
    chain.reached = false;
    return chain.handler(req).status;
  };
  EXPECT_EQ(call(Upgrade("/query")), 200);
  EXPECT_TRUE(chain.reached);
  // Admission is not authorisation: the context holds no caller until the init payload has been
  // checked.
  EXPECT_FALSE(UserIDFromContext(chain.context).has_value());
  // The exemption holds for the exact target. A query string or a trailing slash leads to the
  // header check, where the missing token gives 401.
  EXPECT_EQ(call(Upgrade("/query?x=1")), 401);
  EXPECT_EQ(call(Upgrade("/query/")), 401);
  // The value of "Upgrade" is compared with its letter case, so this form needs a token header
  // like an ordinary request.
  auto capital = Upgrade("/query");
  capital.headers.Set("Upgrade", "Websocket");
  EXPECT_EQ(call(capital), 401);
  auto post = Upgrade("/query");
  post.method = "POST";
  EXPECT_EQ(call(post), 401);
  // Without "Connection: Upgrade" the GraphQL handler would serve it as an ordinary request.
  auto loose = Upgrade("/query");
  loose.headers.Del("Connection");
  EXPECT_EQ(call(loose), 401);
  EXPECT_FALSE(chain.reached);
  auto keepAlive = Upgrade("/query");
  keepAlive.headers.Set("Connection", "keep-alive");
  EXPECT_EQ(call(keepAlive), 401);
  // With a valid header the other forms pass.
  auto with_token = Upgrade("/query?x=1");
  with_token.headers.Set(kHeader, Mint("ES256", ca.key_pem, ValidClaims()));
  EXPECT_EQ(call(with_token), 200);
}

TEST(WebSocket, InitPayloadRefusalsAndAcceptance) {
  KeyPair ca = MakeCA(certs::KeyType::kECP256);
  auto cert = CACertificate::FromPEM(ca.cert_pem);
  const std::string missing =
      "missing x-tarn-user-permission param in init payload for subscription";
  // In turn: null, an object without the key, a number, an empty string, and the key spelt as the
  // HTTP header. The last shows that payload keys, unlike header names, depend on letter case.
  for (const Json& payload :
       {Json(), Json::object(), Json{{"x-tarn-user-permission", 5}},
        Json{{"x-tarn-user-permission", ""}}, Json{{"X-Tarn-User-Permission", "t"}}}) {
    // The empty context carries no lease, which is allowed: the token is checked and no deadline
    // is set.
    auto r = AuthorizeWebsocketConnection({}, payload, kOrg, *cert);
    ASSERT_FALSE(r.has_value()) << payload.dump();
    EXPECT_EQ(r.error().Message(), missing);
  }
  Json c = ValidClaims();
  c["exp"] = Now() - 5;
  auto expired = AuthorizeWebsocketConnection(
      {}, {{"x-tarn-user-permission", Mint("ES256", ca.key_pem, c)}}, kOrg, *cert);
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(expired.error().Message(),
            "failed to validate init payload x-tarn-user-permission token for subscription: token "
            "has invalid "
            "claims: token is expired");
  // Entries of the upgrade's context must survive, since the lease itself travels in it.
  Context base{{"other", 1}};
  auto ok = AuthorizeWebsocketConnection(
      base, {{"x-tarn-user-permission", Mint("ES256", ca.key_pem, ValidClaims())}}, kOrg, *cert);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(UserIDFromContext(*ok), "user-1");
  EXPECT_TRUE(CallerIsValidatedAdmin(*ok));
  EXPECT_EQ(ok->count("other"), 1u);
  // Values under the same keys that this package did not set are not a caller.
  EXPECT_FALSE(UserIDFromContext(Context{{"sub", std::string("user-1")}}).has_value());
  EXPECT_FALSE(CallerIsValidatedAdmin(
      Context{{"validatedAllowedOperations", std::vector<std::string>{"qiv_admin"}}}));
}

TEST(WebSocket, ClosedWhenTheTokenExpires) {
  KeyPair ca = MakeCA(certs::KeyType::kECP256);
  auto cert = CACertificate::FromPEM(ca.cert_pem);
  Json c = ValidClaims();
  // Now() rounds down, so between one and two seconds remain: time to authorise, yet a short wait
  // for the expiry.
  const std::int64_t exp = Now() + 2;
  c["exp"] = exp;
  std::string token = Mint("ES256", ca.key_pem, c);

  // Carries the done token out of the session's thread; its arrival also tells the test that the
  // authorisation has succeeded.
  std::promise<std::stop_token> done_token;
  auto route = [&](http::Request& req) {
    // Copied because the session runs after the handler has returned. The copy shares the lease,
    // so the deadline set through it reaches the timer that closes ws.
    Context upgrade_ctx = req.context;
    return http::AcceptWebSocket(req, {}, [&, upgrade_ctx](std::shared_ptr<http::WebSocket> ws) {
      auto ctx = AuthorizeWebsocketConnection(upgrade_ctx, {{"x-tarn-user-permission", token}},
                                              kOrg, *cert);
      ASSERT_TRUE(ctx.has_value());
      done_token.set_value(ConnectionDone(*ctx));
      while (ws->Read()) {
      }
    });
  };
  auto handler = NewUserAuthorizationMiddleware(ca.cert_pem, kOrg)(route);
  auto req = Upgrade("/query");
  auto res = handler(req);
  ASSERT_TRUE(res.websocket);
  auto ws = std::make_shared<FakeWebSocket>();
  std::thread session([&] { res.websocket->session(ws); });
  auto done = done_token.get_future().get();
  session.join();  // ends once the lease closes the socket
  auto closed = ws->Closed();
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->code, 1008);
  EXPECT_EQ(closed->reason, kExpiredCloseReason);
  // The closing may come late but not before "exp" by the wall clock; a timer run that comes early
  // waits again.
  EXPECT_GE(ws->ClosedAt(), std::chrono::system_clock::time_point(std::chrono::seconds(exp)));
  // The wrapped session ends the lease as it returns, so the token must have fired by the time
  // join is over.
  EXPECT_TRUE(done.stop_requested());
}

TEST(WebSocket, SessionEndingFirstLeavesNoWatcherBehind) {
  KeyPair ca = MakeCA(certs::KeyType::kECP256);
  auto handler = NewUserAuthorizationMiddleware(ca.cert_pem, kOrg)([](http::Request& req) {
    return http::AcceptWebSocket(
        req, {}, [](std::shared_ptr<http::WebSocket> ws) { (void)ws->Close(1000, "bye"); });
  });
  auto req = Upgrade("/query");
  auto res = handler(req);
  ASSERT_TRUE(res.websocket);
  auto ws = std::make_shared<FakeWebSocket>();
  res.websocket->session(ws);  // returns although no token ever set a deadline
  // The session's own code 1000 is still there, so the lease did not close the socket again with
  // 1008.
  EXPECT_EQ(ws->Closed()->code, 1000);
}

}  // namespace
}  // namespace userauthorization
