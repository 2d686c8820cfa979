#include "metrics/apigw/datasigner.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "httpclient/client.h"
#include "metrics/apigw/fakes_test.h"
#include "metrics/apigw/keys.h"
#include "testing/jwt/jwt.h"
#include "testing/loopback/peer.h"
#include "testing/tempdir/tempdir.h"

namespace metrics::apigw {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
void WriteFile(const fs::path& p, const std::string& s) { std::ofstream(p) << s; }

// A usable RSA key in the wrong block: PKCS#8 "PRIVATE KEY".
std::string Pkcs8Pem() {
  auto key = GeneratePrivateKey();
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY*>((*key)->evp()), nullptr, nullptr, 0, nullptr,
                           nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

TEST(ServiceKeyFile, LoadTable) {
  testing_support::TempDir dir;
  auto key = GeneratePrivateKey();
  ASSERT_TRUE(key);
  const std::string good = EncodePrivateKey(**key);
  const std::string pkcs8 = Pkcs8Pem();
  struct Case {
    std::string name, content;  // content "<link>": a symbolic link to a good key
    std::string want;           // "" loads a key, "none" no key, else the error's start
  };
  const Case cases[] = {
      {"good", good, ""},
      {"missing", "", "none"},
      {"empty", "", "unable to decode key"},
      {"garbage", "not a key at all\n", "unable to decode key"},
      {"pkcs8", pkcs8, "saved private key is of wrong type: PRIVATE KEY"},
      {"bad der", "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n",
       "failed to parse saved private key: "},
      {"symlink", "<link>", "key file "},
  };
  WriteFile(dir / "target.pem", good);
  for (const auto& tc : cases) {
    auto path = dir / tc.name;
    if (tc.content == "<link>") {
      fs::create_symlink(dir / "target.pem", path);
    } else if (tc.name != "missing") {
      WriteFile(path, tc.content);
    }
    auto got = GetPrivateKeyFromDisk(path.string());
    if (tc.want.empty()) {
      ASSERT_TRUE(got && *got) << tc.name;
      EXPECT_EQ(EncodePrivateKey(***got), good);
    } else if (tc.want == "none") {
      ASSERT_TRUE(got) << tc.name;
      EXPECT_FALSE(*got);
    } else {
      ASSERT_FALSE(got) << tc.name;
      EXPECT_EQ(got.error().Message().rfind(tc.want, 0), 0u)
          << tc.name << ": " << got.error().Message();
    }
  }
}

TEST(ServiceKeyFile, SaveIsPrivateAndReplacesALinkWithoutFollowingIt) {
  testing_support::TempDir dir;
  auto key = GeneratePrivateKey();
  ASSERT_TRUE(key);
  WriteFile(dir / "elsewhere", "keep me");
  fs::create_symlink(dir / "elsewhere", dir / kKeyFileName);
  const auto path = (dir / kKeyFileName).string();
  ASSERT_TRUE(SavePrivateKeyOnDisk(path, **key));
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(ReadFile(dir / "elsewhere"), "keep me");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string pem = ReadFile(path);
  EXPECT_EQ(pem.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(pem.find("-----BEGIN", 1), std::string::npos);  // one block
  EXPECT_EQ(pem.find("Proc-Type"), std::string::npos);
  // Only the key file is left: no temporary beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(ServiceKey, TokenAndDigest) {
  auto key = GeneratePrivateKey();
  ASSERT_TRUE(key);
  auto t = MakeToken(**key, "site-\"1\"");
  ASSERT_TRUE(t);
  EXPECT_EQ(testjwt::Claims(*t), nlohmann::json({{"siteId", "site-\"1\""}}));
  EXPECT_TRUE(testjwt::VerifyPS256WithRSAPublicKey(*t, EncodePublicKey(**key)));
  EXPECT_EQ(EncodePublicKey(**key).rfind("-----BEGIN RSA PUBLIC KEY-----\n", 0), 0u);
  EXPECT_EQ(CreateDigest("abc"), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
  EXPECT_EQ(CreateDigest(""), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
}

struct Fixture {
  testing_support::TempDir dir;
  ScriptedDoer doer;
  FakeClock clock;
  int site_signs = 0;

  SignerConfig Config(bool verifier = false) {
    return SignerConfig{.base_url = "https://metrics.test",
                        .user_agent_base = "TarnMetricsService(SC)/9.1.0",
                        .env = "dev",
                        .track = "stable",
                        .site_id = "site-1",
                        .org_id = "org-1",
                        .dir = dir.str(),
                        .verifier_dev = verifier,
                        .token_extra_minutes = [] { return 7; },
                        .clock = clock.AsClock()};
  }
  OnboardingRequestSigner SiteSigner() {
    return [this](std::stop_token, http::client::Header& h) {
      ++site_signs;
      h.Set("X-Tarn-Qlx-Site-Jwt", "site-jwt-over:" + h.Get("X-Tarn-Qel-Body-Digest"));
      return errors::Ok();
    };
  }
  errors::Result<std::unique_ptr<DataSigner>> New(bool verifier = false) {
    std::stop_source never;
    return DataSigner::New(never.get_token(), Config(verifier), SiteSigner(), doer.AsDoer());
  }
};

TEST(DataSigner, FirstStartOnboardsAndARestartDoesNot) {
  Fixture f;
  auto s = f.New();
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_EQ(f.doer.Count(), 1u);
  const auto& req = f.doer.requests[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.url, "https://metrics.test/onboard");
  ASSERT_TRUE(req.body);
  EXPECT_EQ(req.body->rfind("-----BEGIN RSA PUBLIC KEY-----", 0), 0u);  // not compressed
  EXPECT_EQ(req.header.Get("X-Tarn-Qel-Body-Digest"), CreateDigest(*req.body));
  EXPECT_EQ(req.header.Get("X-Tarn-Qlx-Site-Id"), "site-1");
  EXPECT_EQ(req.header.Get("X-Tarn-Qlx-Org-Id"), "org-1");
  EXPECT_EQ(req.header.Get("X-Tarn-Qlx-Site-Jwt"), "site-jwt-over:" + CreateDigest(*req.body));
  EXPECT_FALSE(req.header.Has("User-Agent"));
  EXPECT_FALSE(req.header.Has("X-Tarn-Verifier-Cloud-Env"));
  EXPECT_EQ(req.header.Fields().size(), 4u);

  struct stat st {};
  ASSERT_EQ(::stat((*s)->KeyPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(testjwt::VerifyPS256WithRSAPublicKey((*s)->Token(), *req.body));
  EXPECT_EQ((*s)->TokenValidFor(), 2h + 7min);

  auto again = f.New();
  ASSERT_TRUE(again);
  EXPECT_EQ(f.doer.Count(), 1u);
  EXPECT_TRUE(testjwt::VerifyPS256WithRSAPublicKey((*again)->Token(), *req.body));
}

TEST(DataSigner, UnusableKeyFileIsDeletedAndReplaced) {
  Fixture f;
  WriteFile(f.dir / kKeyFileName, Pkcs8Pem());  // PKCS#8
  auto s = f.New();
  ASSERT_TRUE(s);
  EXPECT_EQ(f.doer.Count(), 1u);
  EXPECT_EQ(ReadFile(f.dir / kKeyFileName).rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
}

TEST(DataSigner, VerifierHeaderOnlyForDev) {
  Fixture f;
  ASSERT_TRUE(f.New(true));
  EXPECT_EQ(f.doer.requests[0].header.Get("X-Tarn-Verifier-Cloud-Env"), "dev");
}

TEST(DataSigner, VerifierSettingTable) {
  const std::pair<const char*, bool> cases[] = {
      {"dev", true}, {"prod", false}, {"DEV", false}, {"", false}};
  for (const auto& [value, want] : cases) {
    ::setenv("SCS_VERIFIER_CLOUDENV", value, 1);
    EXPECT_EQ(VerifierDevFromEnvironment(), want) << value;
  }
  ::unsetenv("SCS_VERIFIER_CLOUDENV");
  EXPECT_FALSE(VerifierDevFromEnvironment());
}

TEST(DataSigner, AuthenticateAddsTheFiveHeaders) {
  Fixture f;
  auto s = f.New();
  ASSERT_TRUE(s);
  http::client::Request req;
  ASSERT_TRUE((*s)->Authenticate(req));
  EXPECT_EQ(req.header.Get("X-Tarn-Qlx-Site-Id"), "site-1");
  EXPECT_EQ(req.header.Get("X-Tarn-Qlx-Org-Id"), "org-1");
  EXPECT_EQ(req.header.Get("X-Tarn-Qlx-Track"), "stable");
  EXPECT_EQ(req.header.Get("User-Agent"), "TarnMetricsService(SC)/9.1.0 (dev/stable)");
  EXPECT_EQ(req.header.Get("X-Tarn-Qel-Jwt"), (*s)->Token());
  EXPECT_EQ(req.header.Fields().size(), 5u);
}

TEST(DataSigner, AtMostOneRegistrationAMinuteAndTheTokenIsRenewedAtOnce) {
  Fixture f;
  auto s = f.New();
  ASSERT_TRUE(s);
  std::stop_source never;
  // The first registration was at creation; within the minute nothing more happens.
  ASSERT_TRUE((*s)->OnboardIfNeeded(never.get_token()));
  EXPECT_EQ(f.doer.Count(), 1u);
  f.clock.Advance(61s);
  const std::string before = (*s)->Token();
  ASSERT_TRUE((*s)->OnboardIfNeeded(never.get_token()));
  ASSERT_EQ(f.doer.Count(), 2u);
  EXPECT_EQ((*s)->Registrations(), 2u);
  const std::string after = (*s)->Token();
  EXPECT_NE(before, after);
  EXPECT_TRUE(testjwt::VerifyPS256WithRSAPublicKey(after, *f.doer.requests[1].body));
  ASSERT_TRUE((*s)->OnboardIfNeeded(never.get_token()));
  EXPECT_EQ(f.doer.Count(), 2u);
}

TEST(DataSigner, RefusedRegistrationKeepsTheOldKeyAndFile) {
  Fixture f;
  auto s = f.New();
  ASSERT_TRUE(s);
  const std::string file = ReadFile(f.dir / kKeyFileName);
  const std::string token = (*s)->Token();
  f.clock.Advance(61s);
  f.doer.script.push_back({500, ""});
  std::stop_source never;
  auto r = (*s)->OnboardIfNeeded(never.get_token());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "non-200 status code: 500");
  EXPECT_EQ(ReadFile(f.dir / kKeyFileName), file);
  EXPECT_EQ((*s)->Token(), token);
  // A failed registration does not count for the minute: the next one goes out.
  ASSERT_TRUE((*s)->OnboardIfNeeded(never.get_token()));
  EXPECT_EQ(f.doer.Count(), 3u);
}

TEST(DataSigner, UnreachableBackEndIsTriedEveryTenMinutes) {
  Fixture f;
  f.doer.script = {{0, ""}, {0, ""}, {200, ""}};
  auto s = f.New();
  ASSERT_TRUE(s);
  EXPECT_EQ(f.doer.Count(), 3u);
  EXPECT_EQ(f.clock.sleeps, (std::vector<std::chrono::milliseconds>{10min, 10min}));
  // The same request each time.
  EXPECT_EQ(*f.doer.requests[0].body, *f.doer.requests[2].body);
  EXPECT_EQ(f.site_signs, 1);
}

// An onboarding answer longer than the bound is cut there (not awaited in full) and fails the
// registration; it is not sent again.
TEST(DataSigner, LongOnboardingAnswerIsCutAtTheBound) {
  auto peer = testing_support::StallingPeer::Start(
      "HTTP/1.1 200 OK\r\nContent-Length: 4194304\r\n\r\n" + std::string((1 << 20) + 10, 'x'));
  ASSERT_TRUE(peer);
  Fixture f;
  auto cfg = f.Config();
  cfg.base_url = (*peer)->URL("");
  if (cfg.base_url.back() == '/') cfg.base_url.pop_back();
  cfg.onboard_timeout = 10s;
  int retries = 0;
  cfg.clock.sleep = [&](std::chrono::milliseconds, std::stop_token) {
    ++retries;
    return false;
  };
  auto http = std::make_shared<http::client::Client>();
  std::stop_source never;
  const auto start = std::chrono::steady_clock::now();
  auto s = DataSigner::New(never.get_token(), cfg, f.SiteSigner(),
                           [http](const http::client::Request& r) { return http->Do(r); });
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(http::client::ErrResponseTooLarge)) << s.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s) << "waited for the rest";
  EXPECT_EQ((*peer)->Accepted(), 1);
  EXPECT_EQ(retries, 0);
  EXPECT_FALSE(fs::exists(f.dir / kKeyFileName));
}

TEST(DataSigner, StopEndsTheWait) {
  Fixture f;
  f.doer.fallback = {0, ""};
  std::stop_source stop;
  auto cfg = f.Config();
  cfg.clock.sleep = [&](std::chrono::milliseconds, std::stop_token) {
    stop.request_stop();
    return false;
  };
  auto s = DataSigner::New(stop.get_token(), cfg, f.SiteSigner(), f.doer.AsDoer());
  ASSERT_FALSE(s);
  EXPECT_EQ(f.doer.Count(), 1u);
  EXPECT_FALSE(fs::exists(f.dir / kKeyFileName));
}

}  // namespace
}  // namespace metrics::apigw
