// The built executable, provisioned by the simulated cloud, is re-provisioned through the
// management API: an administrator fetches signing requests, posts back certificates, and the
// controller restarts with the new identity while its site CA key stays. Certificates that do
// not fit are refused and change nothing.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "base/base64/base64.h"
#include "database/sql/db.h"
#include "testing/netns/isolated.h"
#include "testing/simcloud/apiclient.h"
#include "testing/simcloud/e2e.h"

namespace simcloud {
namespace {

using nlohmann::json;
using testing_support::Process;
using namespace std::chrono_literals;

static auto* const kIsolated = netns::IsolateTestProcess();

constexpr const char* kOrg = "7d2c4b1a-3e5f-4a6b-8c9d-0e1f2a3b4c5d";
constexpr const char* kSite = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d";
constexpr const char* kOtherSite = "1f2e3d4c-5b6a-4978-8a6b-5c4d3e2f1a0b";
constexpr const char* kOtherOrg = "0a1b2c3d-4e5f-4a6b-9c8d-7e6f5a4b3c2d";

constexpr const char* kGetCsr = "mutation { getSiteCsr(input: {}) { gqlApiPem mqttPem caPem } }";
constexpr const char* kSetCerts =
    R"(mutation S($in: SetSiteCertsInput!) { setSiteCerts(input: $in) { empty } })";

// The certificate the TLS server at 127.0.0.1:port presents (PEM), or "" when none came.
std::string PresentedCertificate(int port) {
  CURL* h = curl_easy_init();
  const std::string url = fmt::format("https://127.0.0.1:{}/", port);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(h, CURLOPT_CERTINFO, 1L);
  curl_easy_setopt(
      h, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  std::string pem;
  if (curl_easy_perform(h) == CURLE_OK) {
    curl_certinfo* info = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_CERTINFO, &info) == CURLE_OK && info &&
        info->num_of_certs > 0) {
      for (curl_slist* s = info->certinfo[0]; s; s = s->next) {
        std::string_view line(s->data);
        if (line.starts_with("Cert:")) pem = line.substr(5);
      }
    }
  }
  curl_easy_cleanup(h);
  return pem;
}

std::string Serial(const std::string& pem) {
  auto info = certs::Inspect(pem);
  return info ? info->serial_hex : "unreadable: " + info.error().Message();
}

// The stored bucket values that make up the site's identity; read while the program is stopped.
std::map<std::string, std::string> Identity(const testing_support::TempDir& dir) {
  std::map<std::string, std::string> out;
  auto db = sql::DB::Open((dir / std::string(sql::kDatabaseFile)).string() + "?_journal_mode=WAL");
  EXPECT_TRUE(db) << db.error().Message();
  if (!db) return out;
  auto tx = (*db)->MustBegin(false);
  for (const char* key :
       {"privateKey.Server", "privateKey.MQTT", "privateKey.CA", "privateKey.Cloud", "cert.Server",
        "cert.MQTT", "cert.CACert", "cert.OrgCA", "cert.Cloud"}) {
    auto v = tx.GetValue(key);
    EXPECT_TRUE(v) << key << ": " << v.error().Message();
    if (v) out[key] = std::string(v->begin(), v->end());
  }
  (void)tx.Rollback();
  (void)(*db)->Close();
  return out;
}

// The requests of getSiteCsr, decoded; the cloud request is not handed out.
CSRs FetchCSRs(APIClient& api) {
  json r = api.Admin(kGetCsr);
  const json& p = r["data"]["getSiteCsr"];
  EXPECT_TRUE(p.is_object()) << r.dump();
  CSRs c;
  if (!p.is_object()) return c;
  for (auto [key, out] : {std::pair{"gqlApiPem", &c.server}, std::pair{"mqttPem", &c.mqtt},
                          std::pair{"caPem", &c.ca}}) {
    auto d = base64::Decode(p.value(key, ""));
    EXPECT_TRUE(d) << key;
    if (d) *out = *d;
  }
  c.cloud = c.mqtt;  // only so that the simulated cloud's signer has a request to sign
  return c;
}

json CertsInput(const SignedSet& s) {
  return {{"in",
           {{"gqlApiCert", base64::Encode(s.server)},
            {"mqttCert", base64::Encode(s.mqtt)},
            {"caCert", base64::Encode(s.site_ca)},
            {"orgCaCert", base64::Encode(s.org_ca)}}}};
}

// The simulated cloud's signatures, with the site CA certificate's subject changed by rename.
SignedSet SignAs(SimCloud& cloud, const CSRs& csrs,
                 const std::function<void(certs::Name&)>& rename) {
  auto set = cloud.Sign(csrs);
  EXPECT_TRUE(set) << set.error().Message();
  if (!set) return {};
  auto subject = certs::CSRSubject(csrs.ca);
  EXPECT_TRUE(subject);
  if (!subject) return *set;
  rename(*subject);
  certs::CertSpec spec{.subject = *subject, .is_ca = true};
  auto ca = certs::SignCSR(csrs.ca, cloud.OrgCA().cert_pem, cloud.OrgCA().key_pem, spec);
  EXPECT_TRUE(ca) << ca.error().Message();
  if (ca) set->site_ca = *ca;
  return *set;
}

void Replace(std::string& s, const std::string& from, const std::string& to) {
  auto at = s.find(from);
  ASSERT_NE(at, std::string::npos) << s;
  s.replace(at, from.size(), to);
}

struct Controller {
  Controller(const testing_support::TempDir& dir, const testing_support::TempDir& out,
             const std::string& name)
      : log(dir / "sitectrl.log"),
        p(testing_support::ExecutablePath(),
          {.args = {"-datadir=" + dir.str(), "-autoupdate=false"},
           .env = CloudRunEnv("http://127.0.0.1:1"),
           .cwd = out.path(),
           .output_dir = out.path() / name}) {}
  std::filesystem::path log;
  Process p;
};

TEST(ReProvisioningEndToEnd, NewCertificatesThroughTheAPIBecomeTheIdentityAfterTheRestart) {
  if (!kIsolated->ok()) SC_SKIP_MISSING() << kIsolated->why();
  ProvisionedSite site;
  site.SetUp(kOrg, kSite, {.orgName = "Org Reprovision", .api = false});
  if (HasFatalFailure()) return;
  auto& dir = site.dir;
  auto& out = site.out;
  auto& cloud = site.cloud;
  const int port =
      json::parse(testing_support::ReadWholeFile(dir / "rivizezozud.json"))["Ports"]["API"];
  const std::string serving = fmt::format("serving TLS on port: {}", port);
  const auto before = Identity(dir);
  ASSERT_EQ(before.size(), 9u);
  const std::string oldServer = Serial(cloud->LastSigned().server);

  for (const char* name : {"run-1", "run-2", "run-3"})
    std::filesystem::create_directories(out / name);
  {
    Controller run(dir, out, "run-1");
    ASSERT_TRUE(testing_support::WaitForText(run.log, serving, 90s)) << LogNote(run.log);
    APIClient api(*cloud, port);
    EXPECT_EQ(Serial(PresentedCertificate(port)), oldServer);

    // Viewers may do neither step.
    for (const auto& [q, vars] :
         {std::pair{std::string(kGetCsr), json(nullptr)},
          std::pair{std::string(kSetCerts), CertsInput(cloud->LastSigned())}}) {
      json r = api.Viewer(q, vars);
      EXPECT_EQ(r["errors"][0]["message"],
                "Insufficient privileges. User is [qiv_viewer], required [qiv_admin]")
          << r.dump();
      EXPECT_TRUE(r["data"].is_null()) << r.dump();
    }

    // Certificates that do not fit the current requests or the site are refused.
    auto forStaleKeys = cloud->Sign(FetchCSRs(api));
    const CSRs csrs = FetchCSRs(api);  // replaces the temporary keys of the first call
    auto fitting = cloud->Sign(csrs);
    if (HasFailure()) return;
    ASSERT_TRUE(forStaleKeys && fitting);
    // A fitting set but for one member.
    json garbage = CertsInput(*fitting);
    garbage["in"]["caCert"] = "not base64 at all!";
    json notPEM = CertsInput(*fitting);
    notPEM["in"]["gqlApiCert"] = base64::Encode("hello");
    const struct {
      const char* name;
      json input;
      std::string error;  // part of the message
    } refused[] = {
        {"another site",
         CertsInput(SignAs(*cloud, csrs,
                           [](certs::Name& n) { Replace(n.common_name, kSite, kOtherSite); })),
         "site ID missmatch"},
        {"another organisation",
         CertsInput(SignAs(*cloud, csrs, [](certs::Name& n) { n.organization = kOtherOrg; })),
         "organization ID missmatch"},
        {"the keys of an earlier request", CertsInput(*forStaleKeys),
         "failed to create SC MQTT TLS cert"},
        {"the old certificates", CertsInput(cloud->LastSigned()),
         "failed to create SC MQTT TLS cert"},
        {"not base64", garbage, "failed to parse"},
        {"base64 of no certificate", notPEM, "failed to parse SC server cert"},
    };
    for (const auto& c : refused) {
      json r = api.Admin(kSetCerts, c.input);
      ASSERT_TRUE(r["errors"].is_array()) << c.name << ": " << r.dump();
      EXPECT_NE(r["errors"][0].value("message", "").find(c.error), std::string::npos)
          << c.name << ": " << r.dump();
      EXPECT_TRUE(r["data"].is_null()) << c.name << ": " << r.dump();
    }
    // No restart follows a refusal, and the old certificate is still presented.
    EXPECT_FALSE(run.p.Wait(4s).has_value()) << LogNote(run.log);
    EXPECT_EQ(Serial(PresentedCertificate(port)), oldServer);
    EXPECT_EQ(testing_support::ReadWholeFile(run.log).find("About to restart service."),
              std::string::npos);
    ASSERT_EQ(run.p.Stop(30s), "");
  }
  EXPECT_EQ(Identity(dir), before) << "a refused re-provisioning changed the stored identity";
  std::filesystem::rename(dir / "sitectrl.log", dir / "run-1.log");

  std::string newServer;
  {
    Controller run(dir, out, "run-2");
    ASSERT_TRUE(testing_support::WaitForText(run.log, serving, 90s)) << LogNote(run.log);
    APIClient api(*cloud, port);
    auto signed_ = cloud->Sign(FetchCSRs(api));
    ASSERT_TRUE(signed_) << signed_.error().Message();
    newServer = Serial(signed_->server);
    ASSERT_NE(newServer, oldServer);
    json r = api.Admin(kSetCerts, CertsInput(*signed_));
    EXPECT_EQ(r, json::parse(R"({"data":{"setSiteCerts":{"empty":null}}})"))
        << r.dump() << LogNote(run.log);
    // The answer comes first; the restart is the process ending with 0 for its service manager
    // (its last log lines may be lost on the way out).
    auto code = run.p.Wait(30s);
    ASSERT_TRUE(code.has_value()) << LogNote(run.log);
    EXPECT_EQ(*code, 0) << LogNote(run.log);
  }
  const auto after = Identity(dir);
  ASSERT_EQ(after.size(), 9u);
  EXPECT_EQ(after.at("privateKey.CA"), before.at("privateKey.CA"));  // the site CA key survives
  EXPECT_EQ(after.at("privateKey.Cloud"),
            before.at("privateKey.Cloud"));  // no new cloud certificate came
  EXPECT_EQ(after.at("cert.Cloud"), before.at("cert.Cloud"));
  EXPECT_EQ(after.at("cert.OrgCA"), before.at("cert.OrgCA"));
  for (const char* changed :
       {"privateKey.Server", "privateKey.MQTT", "cert.Server", "cert.MQTT", "cert.CACert"}) {
    EXPECT_NE(after.at(changed), before.at(changed)) << changed;
  }
  std::filesystem::rename(dir / "sitectrl.log", dir / "run-2.log");

  // What the service manager does: start it again. It comes up with the new identity.
  Controller run(dir, out, "run-3");
  ASSERT_TRUE(testing_support::WaitForText(run.log, serving, 90s)) << LogNote(run.log);
  EXPECT_EQ(Serial(PresentedCertificate(port)), newServer);
  APIClient api(*cloud, port);
  json r = api.Admin("{ site { id } }");
  EXPECT_EQ(r["data"]["site"]["id"], kSite) << r.dump();
  EXPECT_EQ(run.p.Stop(30s), "");
}

}  // namespace
}  // namespace simcloud
