/*
 * Runs the proxy against a simulated device that demands digest authentication, and checks which
 * requests reach it and with what credentials. The tests call Handle directly and install the key
 * set by hand, so the threads and the listening socket of Run play no part. In the first test the
 * order of steps matters, since each stage starts from the digest session the one before it left.
 * The last test needs no device and covers reading the password file, parsing challenges and
 * building the header.
 */
#include "tvp/proxy.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>

#include "base/base64/base64.h"
#include "httpclient/auth.h"
#include "testing/certs/certs.h"
#include "testing/jwt/jwt.h"
#include "testing/simdevice/simdevice.h"
#include "testing/tempdir/tempdir.h"

namespace tvp {
namespace {

using nlohmann::json;

constexpr const char* kOrg = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr const char* kDevice = "11111111-2222-4333-8444-555555555555";

// The URL-safe form without padding that key sets use: the single byte FF encodes to "/w==" and
// comes out as "_w".
std::string RawURL(const std::string& bytes) {
  std::string s = base64::Encode(bytes);
  for (auto& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// The kid "k" must match the one Token puts in its header, or the checker would not find the key.
std::string KeySetOf(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  auto param = [&](const char* n) {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(k, n, &bn);
    // Sized from the number first, because BN_bn2bin writes exactly that many bytes and takes no
    // length.
    std::string out(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
    BN_free(bn);
    return RawURL(out);
  };
  json set{{"keys",
            {{{"kid", "k"},
              {"kty", "RSA"},
              {"n", param(OSSL_PKEY_PARAM_RSA_N)},
              {"e", param(OSSL_PKEY_PARAM_RSA_E)}}}}};
  EVP_PKEY_free(k);
  return set.dump();
}

// Members are destroyed in reverse order, so the proxy goes before the device it calls and the
// directory that holds its password file.
struct Fixture {
  Fixture(const std::string& password_line) {
    auto d = simdevice::SimDevice::Start();
    EXPECT_TRUE(d);
    device = std::move(*d);
    std::ofstream(dir / "digest_auth_passwd") << "admin:x:y\n" << password_line << "\n";
    // Starts from the built-in defaults, not SettingsFromEnv, so variables set on the test machine
    // do not change the run.
    Settings s;
    s.upstream = device->URL();
    s.password_file = (dir / "digest_auth_passwd").string();
    proxy = std::make_unique<Proxy>(kOrg, kDevice, "prod", "1.2.3", "stable", s);
    key = *certs::GenerateKey(certs::KeyType::kRSA2048);
  }
  http::Response Get(const std::string& target, const std::string& auth) {
    http::Request r;
    r.method = "GET";
    r.target = target;
    // The path is the target without its query: "/a?b=1" gives "/a", and a target without '?' is
    // taken whole, since find then returns npos.
    r.path = target.substr(0, target.find('?'));
    r.headers.Set("Host", "127.0.0.1:1012");
    if (!auth.empty()) r.headers.Set("Authorization", auth);
    return proxy->Handle(r);
  }
  // Built on the real time, because Proxy hands its checker no clock of its own. It carries no
  // "iat", which the checker accepts.
  std::string Token() {
    const long t = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    return "Bearer " + testjwt::Mint("RS256", key,
                                     {{"iss", "Tokenizer"},
                                      {"organizationId", kOrg},
                                      {"exp", t + 300},
                                      {"permissions", {{{"ID", std::string("a/") + kDevice}}}}},
                                     {{"kid", "k"}});
  }
  testing_support::TempDir dir;
  std::unique_ptr<simdevice::SimDevice> device;
  std::unique_ptr<Proxy> proxy;
  std::string key;
};

// The realm is part of the hash, so it must be the one the device announces; with another realm
// even the right password is refused.
std::string HA1(const std::string& realm, const std::string& password) {
  return http::client::MD5Hex("root:" + realm + ":" + password);
}

TEST(TokenValidatingProxy, ForwardsValidRequestsWithTheDigestSessionOfTheDevice) {
  Fixture f("root:TARN_ACCC8E012345:" + HA1("TARN_ACCC8E012345", "pass"));
  EXPECT_EQ(f.proxy->KeySetURL(), "https://authorizer.tarncloud.example/jwks");
  // No key set yet: 500 "Key error".
  auto a = f.Get("/tarn-cgi/param.cgi?action=list", f.Token());
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "Key error");
  f.proxy->Checker().SetKeys(*KeySet::Parse(KeySetOf(f.key)));
  // A request refused for its token must not reach the device at all.
  EXPECT_EQ(f.Get("/tarn-cgi/param.cgi?action=list", "Bearer x.y.z").status, 401);
  EXPECT_TRUE(f.device->Requests().empty());

  // The first request meets the challenge and establishes the session; the next ones use it.
  for (int i = 0; i < 3; ++i) {
    a = f.Get("/tarn-cgi/param.cgi?action=list", f.Token());
    EXPECT_EQ(a.status, 200) << a.body;
  }
  auto seen = f.device->RequestsTo("/tarn-cgi/param.cgi");
  ASSERT_EQ(seen.size(), 4u);  // one refused without credentials, three answered
  EXPECT_FALSE(seen[0].authorized);
  // The refused first request carried no credentials and used up no count, so its retry is the
  // first use of the nonce.
  EXPECT_EQ(seen[1].nc, "00000001");
  EXPECT_EQ(seen[2].nc, "00000002");
  EXPECT_EQ(seen[3].nc, "00000003");
  for (int i = 1; i < 4; ++i) {
    EXPECT_TRUE(seen[i].authorized) << seen[i].auth_refusal;
    // The query must survive forwarding, as the digest is computed over the whole target.
    EXPECT_EQ(seen[i].target, "/tarn-cgi/param.cgi?action=list");
    EXPECT_EQ(seen[i].headers["x-forwarded-host"], "127.0.0.1:1012");
  }
  EXPECT_GT(f.proxy->PendingTelemetry(), 0u);

  // A restarted device no longer knows the session's nonce: a new session, counted from 1.
  f.device->ForgetNonces();
  f.device->ClearRequests();
  // Goes out first under the stored session and its old nonce, is refused, and succeeds on the
  // retry.
  a = f.Get("/tarn-cgi/param.cgi?action=list", f.Token());
  EXPECT_EQ(a.status, 200) << a.body;
  seen = f.device->RequestsTo("/tarn-cgi/param.cgi");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].authorized);
  EXPECT_TRUE(seen[1].authorized) << seen[1].auth_refusal;
  EXPECT_EQ(seen[1].nc, "00000001");
}

TEST(TokenValidatingProxy, AWrongPasswordFileGivesFiveHundredAfterTwoRefusals) {
  Fixture f("root:TARN_ACCC8E012345:" + HA1("TARN_ACCC8E012345", "wrong"));
  f.proxy->Checker().SetKeys(*KeySet::Parse(KeySetOf(f.key)));
  auto a = f.Get("/tarn-cgi/param.cgi", f.Token());
  // Not 401, which from Handle means that the client's token was refused. The count of two below
  // shows that the proxy gives up after one retry.
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(f.device->Requests().size(), 2u);
}

TEST(TokenValidatingProxy, PasswordFileAndChallenges) {
  testing_support::TempDir dir;
  // "rootless" shows that the whole name must match, not its beginning; of two "root" lines the
  // first counts, and the malformed last line does not spoil the result.
  std::ofstream(dir / "p") << "rootless:a:b\nroot:r:h1\nroot:r:h2\nbad\n";
  EXPECT_EQ(*ReadDigestUser((dir / "p").string(), "root"), "h1");
  std::ofstream(dir / "q") << "root:r\n";
  EXPECT_EQ(ReadDigestUser((dir / "q").string(), "root").error().Message(),
            "expected user:realm:pwd, got a length of 2");
  // The same short line is no error when another user is asked for: it is just not a match.
  EXPECT_EQ(ReadDigestUser((dir / "q").string(), "admin").error().Message(),
            "did not find user admin");
  // The Digest challenge must be found although a Basic one comes first.
  auto c = ParseDigestChallenge(
      {"Basic realm=\"x\"", R"(Digest realm="R", nonce="N", qop="auth,auth-int", opaque="O")"});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->nonce, "N");
  EXPECT_EQ(*c->opaque, "O");
  EXPECT_EQ(ParseDigestChallenge({R"(Digest realm="R")"}).error().Message(),
            "could not find nonce in digest authentication header");
  EXPECT_EQ(ParseDigestChallenge({R"(Digest nonce="N")"}).error().Message(),
            "could not find realm in digest authentication header");
  // Without a qop offered, none is answered.
  DigestSession s;
  s.ha1 = "h";
  s.challenge = DigestChallenge{"N", "R", std::nullopt, std::nullopt};
  auto v = s.Authorization("GET", "/a?b=1");
  // The outer check is for failure, the inner one for a header being there at all.
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(v->value().find("qop"), std::string::npos) << **v;
  EXPECT_NE(v->value().find("uri=\"/a?b=1\""), std::string::npos) << **v;
}

}  // namespace
}  // namespace tvp
