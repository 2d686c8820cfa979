// The built executable, provisioned by the simulated cloud, enrols the site's remote-access key
// through the management API: a candidate's public key is handed out, only that key enables it,
// the site record follows, and disabling deletes the enabled key but keeps a newer candidate.
#include <gtest/gtest.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <csignal>

#include "pkg/base64/base64.h"
#include "testing/netns/isolated.h"
#include "testing/simcloud/apiclient.h"
#include "testing/simcloud/e2e.h"

namespace simcloud {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

static auto* const kIsolated = netns::IsolateTestProcess();

constexpr const char* kOrg = "4e3d2c1b-0a9f-4e8d-8c7b-6a5f4e3d2c1b";
constexpr const char* kSite = "8f7e6d5c-4b3a-4291-8f0e-9d8c7b6a5f4e";

constexpr const char* kEnable = R"(mutation E($key: String) {
    enableSiteRemoteAccess(input: {registeredPublicKey: $key}) { publicKey } })";
constexpr const char* kDisable = "mutation { disableSiteRemoteAccess { empty } }";
constexpr const char* kStatus = "{ site { remoteAccess { status } } }";

// The size in bits of the RSA key whose PKCS #1 public key the text encodes (base64); 0 if none.
int RSABits(const std::string& text) {
  auto der = base64::Decode(text);
  if (!der) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  EVP_PKEY* key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der->size()));
  if (!key) return 0;
  int bits = EVP_PKEY_get_bits(key);
  EVP_PKEY_free(key);
  return bits;
}

TEST(RemoteAccessEndToEnd, TheSiteKeyIsEnrolledAndDisabledThroughTheAPI) {
  if (!kIsolated->ok()) GTEST_SKIP() << kIsolated->why();
  ProvisionedSite site;
  site.SetUp(kOrg, kSite, {.orgName = "Org Remote", .api = false});
  if (HasFatalFailure()) return;
  const int port = APIPort(site.dir.path());
  const auto log = site.Log();
  {
    auto p = StartExecutable(site.dir, site.out, "http://127.0.0.1:1");
    ASSERT_TRUE(
        testing_support::WaitForText(log, fmt::format("serving TLS on port: {}", port), 90s))
        << LogNote(log);
    APIClient api(*site.cloud, port);
    EXPECT_EQ(api.Viewer(kStatus)["data"]["site"]["remoteAccess"]["status"], "DISABLED");

    json r = api.Viewer(kEnable, {{"key", nullptr}});
    EXPECT_EQ(r["errors"][0]["message"],
              "Insufficient privileges. User is [qiv_viewer], required [qiv_admin]")
        << r.dump();
    r = api.Admin(kEnable, {{"key", nullptr}});
    const std::string first = r["data"]["enableSiteRemoteAccess"].value("publicKey", "");
    EXPECT_EQ(RSABits(first), 2048) << r.dump();
    r = api.Admin(kEnable, {{"key", nullptr}});
    const std::string second = r["data"]["enableSiteRemoteAccess"].value("publicKey", "");
    EXPECT_EQ(RSABits(second), 2048) << r.dump();
    EXPECT_NE(first, second);

    // Only the latest candidate enables; a refusal leaves the site disabled.
    for (const auto& key : {first, std::string("AAAA")}) {
      r = api.Admin(kEnable, {{"key", key}});
      EXPECT_EQ(r["errors"][0]["message"], "public key does not match") << r.dump();
    }
    EXPECT_EQ(api.Viewer(kStatus)["data"]["site"]["remoteAccess"]["status"], "DISABLED");
    r = api.Admin(kEnable, {{"key", second}});
    EXPECT_FALSE(r.contains("errors")) << r.dump();
    EXPECT_TRUE(r["data"]["enableSiteRemoteAccess"]["publicKey"].is_null()) << r.dump();
    // Without a signaling client the site stays offline.
    EXPECT_EQ(api.Viewer(kStatus)["data"]["site"]["remoteAccess"]["status"], "ENABLED_OFFLINE");
    EXPECT_TRUE(testing_support::WaitForText(log, "webrtc client has to be set", 5s))
        << LogNote(log);

    // A candidate made after enabling is not touched by disabling.
    r = api.Admin(kEnable, {{"key", nullptr}});
    EXPECT_EQ(RSABits(r["data"]["enableSiteRemoteAccess"].value("publicKey", "")), 2048)
        << r.dump();
    r = api.Admin(kDisable);
    EXPECT_FALSE(r.contains("errors")) << r.dump();
    EXPECT_EQ(api.Viewer(kStatus)["data"]["site"]["remoteAccess"]["status"], "DISABLED");

    EXPECT_EQ(p->Stop(30s), "") << LogNote(log);
  }
  EXPECT_FALSE(StoredValue(site.dir.path(), "RemoteAccess.PrivateKey").has_value());
  auto candidate = StoredValue(site.dir.path(), "RemoteAccess.PrivateKeyTemp");
  ASSERT_TRUE(candidate.has_value());
  EXPECT_TRUE(candidate->starts_with("-----BEGIN RSA PRIVATE KEY-----")) << *candidate;
}

}  // namespace
}  // namespace simcloud
