// Provisioning: gives an unprovisioned site controller its identity.
//
// At the first start the Handler generates the site's four RSA keys and a pre-provisioning
// site ID and keeps them in the database; on request it makes four certificate requests for an
// organisation and site; when the signed certificates come back (the provisioning API,
// api.cpp) it creates the site record and stores the certificates in one transaction, which
// releases EnsureProvisioned. One Handler per process, built by New at start-up; all methods
// may be called from any thread.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "base/errors/errors.h"
#include "base/timeutil/time.h"
#include "config/config.h"
#include "database/sql/db.h"
#include "eventsource/eventsource.h"
#include "http/router.h"
#include "provisioning/track/track.h"
#include "types/site.h"

namespace provisioning {

inline constexpr const char* kTrackFile = ".tarn_sc_track";
inline constexpr const char* kPinFile = "pin";

// Bucket keys.
inline constexpr const char* kKeyOrgCA = "cert.OrgCA";
inline constexpr const char* kKeyOrgName = "cert.OrgName";
inline constexpr const char* kKeyCACert = "cert.CACert";
inline constexpr const char* kKeyServerCert = "cert.Server";
inline constexpr const char* kKeyMQTTCert = "cert.MQTT";
inline constexpr const char* kKeyCloudCert = "cert.Cloud";
inline constexpr const char* kKeyServerKey = "privateKey.Server";
inline constexpr const char* kKeyCloudKey = "privateKey.Cloud";
inline constexpr const char* kKeyCAKey = "privateKey.CA";
inline constexpr const char* kKeyMQTTKey = "privateKey.MQTT";
inline constexpr const char* kKeyCloudEnv = "scServer.CloudEnv";
inline constexpr const char* kKeyDeviceIAMID = "deviceIAMID";
inline constexpr const char* kKeyPreProvisioningSiteID = "PreProvisioningSiteID";
inline constexpr const char* kKeyTrack = "track";
// The pre-provisioning TLS identity, kept so that a client can pin it across restarts.
inline constexpr const char* kKeyPreProvisioningTLS = "scServer.PreProvisioningTLS";

struct AnnounceInfo {
  std::string ID;
  std::string Name;
  std::string Version;
};

// The certificates of a provisioning, PEM texts.
struct SignedCertificates {
  std::string OrgCaCertPem;
  std::string OrgName;
  std::string ScCaCertPem;
  std::string ScServerCertPem;
  std::string ScMQTTCertPem;
  std::string ScCloudCertPem;
};

struct PrivateKeysPEM {
  std::string ServerKey;
  std::string CloudKey;
  std::string CAKey;
  std::string MQTTKey;
  bool operator==(const PrivateKeysPEM&) const = default;
};

// A certificate (first PEM block) with its RSA key (PKCS#1 PEM); empty when absent.
struct TLSIdentity {
  std::string cert_pem;
  std::string key_pem;
  bool empty() const { return cert_pem.empty(); }
};

struct Info {
  std::string SiteID;
  std::string OrgID;
  std::string OrgName;
  std::string OrgCaCertPem;
  std::string ScCaCertPem;
  TLSIdentity ScMQTTTLSCert;
  TLSIdentity ScServerTLSCert;
  TLSIdentity ScCloudTLSCert;
};

// The deployer settings that a provisioning request may carry.
struct DeployerSettings {
  std::function<void(bool)> SaveUseTrackedTarnOs;
  std::function<void(const std::string&)> SaveRecommendedFirmwareRule;
  std::function<errors::Status(const std::string&)> SetFirmwarePolicyForDeviceHost;
};

// The stored track: "notprovisioned" and no error when none is stored.
std::pair<track::Track, std::optional<errors::Error>> Track(sql::DB& db);
// Writes a production track into ./.tarn_sc_track (the `track` command).
errors::Status CreateTrackFile(const std::string& text);
// The cloud-request subject request for the cloud key (certificate renewal).
errors::Result<std::string> GenerateCloudCSR(const std::string& org_id, const std::string& site_id,
                                             const std::string& cloud_key_pem);
// The certificate set from base64 PEM texts (CR removed); an empty set when one does not decode.
SignedCertificates CertPEMsToSignedCertificates(const std::string& server_b64,
                                                const std::string& mqtt_b64,
                                                const std::string& ca_b64,
                                                const std::string& org_ca_b64,
                                                const std::string& org_name);
// Site and organisation ID from a site CA certificate's subject.
errors::Result<std::pair<std::string, std::string>> ParseIDs(const std::string& cert_pem);
// The check of a certificate set against the keys; stores nothing.
errors::Result<Info> CheckProvisioningInfo(const PrivateKeysPEM& keys,
                                           const SignedCertificates& certs);

class ReProvisionHandler;

class Handler : public std::enable_shared_from_this<Handler> {
 public:
  struct Options {
    DeployerSettings deployer;
    // Directory of the running executable (for the track file); empty: found from /proc.
    std::string executable_dir;
    // Working directory files ("pin") are relative to this; empty: the working directory.
    std::string data_dir;
  };

  // Applies the track file, loads or generates the keys and the pre-provisioning ID. Fatal
  // on failure. es is the entity store over db, with the Site type registered: the site record
  // lives there.
  static std::shared_ptr<Handler> New(std::shared_ptr<sql::DB> db,
                                      std::shared_ptr<eventsource::Handler> es,
                                      std::shared_ptr<config::Handler> config, Options options);

  track::Track Track();
  bool IsProvisioned();
  errors::Result<std::string> SiteID();
  // Returns when a site exists (at once, or when provisioning completes); false when stop
  // was requested first.
  bool EnsureProvisioned(std::stop_token stop = {});
  AnnounceInfo GetAnnounceInfo() const {
    return {pre_provisioning_site_id_, site_name_, site_version_};
  }
  const std::string& PreProvisioningSiteID() const { return pre_provisioning_site_id_; }

  // Info and found; found false for a site without certificates. Other failures are fatal.
  std::pair<Info, bool> GetProvisioningInfo();
  errors::Result<std::string> CloudEnvironment();
  errors::Result<std::string> IAMID();

  // Key and certificate storage.
  errors::Result<SignedCertificates> ReadCertsFromDB();
  errors::Result<PrivateKeysPEM> ReadPrivateKeysFromDB();
  errors::Status WritePrivateKeysToDB(const PrivateKeysPEM& keys);
  // The MQTT key (the request-signing key).
  errors::Result<std::string> CloudKey();
  errors::Result<std::string> ReadCloudKeyFromDB();
  errors::Status WriteCloudKeyToDB(const std::string& pem);
  errors::Status WriteCloudCertToDB(const std::string& pem);
  bool CheckIfCloudCertExists();

  // The four requests (server, MQTT, CA, cloud) from the stored keys.
  errors::Result<std::array<std::string, 4>> GetCSRs(const std::string& org_id,
                                                     const std::string& site_id);

  // The provisioning API: "/" and a router with "/csr", "/provision", "/info".
  std::pair<std::string, http::Router> Routes();

  // Creates the site and stores the certificates (and `also`'s values) in one transaction,
  // durable on disk before this returns, then releases EnsureProvisioned.
  errors::Status SetSignedCertificates(const std::string& site_name,
                                       const std::string& site_comment,
                                       const SignedCertificates& certs,
                                       const std::function<errors::Status(sql::Tx&)>& also = {});

  sql::DB& DB() { return *db_; }

  // The re-provisioning of this provisioned site (reprovision.h); fatal without a site record
  // ("the sc must be provisioned").
  std::shared_ptr<ReProvisionHandler> NewReProvisionHandler();

 private:
  Handler(std::shared_ptr<sql::DB> db, std::shared_ptr<eventsource::Handler> es,
          std::shared_ptr<config::Handler> config, Options options);
  void ApplyTrackFile();
  std::string PinPath() const;
  types::Site GenerateSite(const std::string& site_id, const std::string& site_name,
                           const std::string& comment, const std::string& org_id,
                           const std::string& org_name) const;
  bool TakeToken();
  http::Response HandleProvision(http::Request& req);
  http::Response HandleCSR(http::Request& req);

  std::shared_ptr<sql::DB> db_;
  std::shared_ptr<eventsource::Handler> es_;
  std::shared_ptr<config::Handler> config_;
  Options options_;
  std::string site_name_;
  std::string site_version_;
  std::string pre_provisioning_site_id_;

  std::mutex mu_;
  std::condition_variable_any completed_cv_;
  bool completed_ = false;
  // Token bucket of /provision: 0.1 per second, at most 3.
  double tokens_ = 3;
  std::chrono::steady_clock::time_point tokens_at_ = std::chrono::steady_clock::now();
  std::mutex provision_mu_;  // one /provision at a time
};

// Whether the name is a release rule; the conversion of any text to a rule name.
std::string ConvertStringToRecommendedFirmwareRule(const std::string& text);

}  // namespace provisioning
