#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "base/log/log.h"
#include "base/text/text.h"
#include "base/utils/threadname.h"
#include "database/sql/bucket.h"
#include "devicesoftwaredeployer/dsddbsettings/dsddbsettings.h"
#include "provisioning/crypto.h"
#include "provisioning/provisioning.h"
#include "provisioning/store.h"
#include "types/firmware.h"

namespace provisioning {

namespace {

inline const errors::Sentinel ErrNoSite{"no site created"};

std::string ExecutableDir() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return p.parent_path().string();
}

// The site record, then the certificates, in the caller's transaction (no device record: the
// controller never runs on a device here). Does not commit.
errors::Status CommitCertsSiteAndDevice(eventsource::Transaction& tx, const types::Site& site,
                                        const SignedCertificates& certs) {
  if (auto s = tx.Put(site); !s)
    return errors::Wrapf(s.error(), "could not put site into eventstream");
  if (auto s = WriteCertsToDBTx(tx.GetDBTransaction(), certs); !s) {
    return errors::Wrapf(s.error(), "could not put certs in db");
  }
  return {};
}

// The deployer's settings, for callers that hand in no functions of their own.
void DefaultDeployerSettings(const std::shared_ptr<sql::DB>& db, DeployerSettings& d) {
  std::weak_ptr<sql::DB> weak = db;
  if (!d.SaveUseTrackedTarnOs) {
    d.SaveUseTrackedTarnOs = [weak](bool flag) {
      if (auto db = weak.lock()) dsddbsettings::SaveUseTrackedTarnOs(*db, flag);
    };
  }
  if (!d.SaveRecommendedFirmwareRule) {
    d.SaveRecommendedFirmwareRule = [weak](const std::string& rule) {
      if (auto db = weak.lock()) dsddbsettings::SaveRecommendedFirmwareRule(*db, rule);
    };
  }
  if (!d.SetFirmwarePolicyForDeviceHost) {
    d.SetFirmwarePolicyForDeviceHost = [weak](const std::string& rule) -> errors::Status {
      if (auto db = weak.lock()) return dsddbsettings::SetFirmwarePolicyForDeviceHost(*db, rule);
      return {};
    };
  }
}

}  // namespace

// The four keys in parallel; the first error wins.
errors::Result<PrivateKeysPEM> GeneratePrivateKeys() {
  auto start = std::chrono::steady_clock::now();
  std::array<std::future<errors::Result<std::string>>, 4> results;
  for (auto& r : results) {
    r = std::async(std::launch::async, [] {
      utils::SetThreadName("rsa-keygen");
      return crypto::CreateKeyRSAPem();
    });
  }
  std::array<std::string, 4> keys;
  std::optional<errors::Error> first_error;
  for (std::size_t i = 0; i < results.size(); ++i) {
    auto k = results[i].get();
    if (!k) {
      if (!first_error) first_error = k.error();
      continue;
    }
    keys[i] = std::move(*k);
  }
  if (first_error) return errors::Fail(*first_error);
  auto took = std::chrono::steady_clock::now() - start;
  logging::Infof("generating private keys took: {}", text::FormatDuration(took));
  return PrivateKeysPEM{keys[0], keys[1], keys[2], keys[3]};
}

Handler::Handler(std::shared_ptr<sql::DB> db, std::shared_ptr<eventsource::Handler> es,
                 std::shared_ptr<config::Handler> config, Options options)
    : db_(std::move(db)),
      es_(std::move(es)),
      config_(std::move(config)),
      options_(std::move(options)) {}

std::shared_ptr<Handler> Handler::New(std::shared_ptr<sql::DB> db,
                                      std::shared_ptr<eventsource::Handler> es,
                                      std::shared_ptr<config::Handler> config, Options options) {
  std::shared_ptr<Handler> h(
      new Handler(std::move(db), std::move(es), std::move(config), std::move(options)));
  DefaultDeployerSettings(h->db_, h->options_.deployer);
  h->ApplyTrackFile();
  h->site_name_ = h->config_->HostName();
  h->site_version_ = h->config_->GetManifest().Version;

  auto keys = h->ReadPrivateKeysFromDB();
  if (!keys) {
    if (!keys.error().Is(sql::ErrValueNotFound))
      logging::Panicf("could not read private keys, {}", keys.error());
    auto generated = GeneratePrivateKeys();
    if (!generated) logging::Panicf("could not generate private keys, {}", generated.error());
    if (auto st = h->WritePrivateKeysToDB(*generated); !st) {
      logging::Panicf("could not store private keys in the database, {}", st.error());
    }
  }

  // Pre-provisioning site ID, in one write transaction.
  auto tx = h->db_->MustBegin(true);
  auto stored = tx.GetValue(kKeyPreProvisioningSiteID);
  if (stored) {
    h->pre_provisioning_site_id_.assign(stored->begin(), stored->end());
    (void)tx.Rollback();
  } else if (stored.error().Is(sql::ErrValueNotFound)) {
    std::string id = boost::uuids::to_string(boost::uuids::random_generator()());
    if (auto st = tx.SetValue(kKeyPreProvisioningSiteID, std::string_view(id)); !st) {
      logging::Panicf("Couldn't get pre provisioning site ID: {}",
                      errors::Error::Wrap(st.error(), "couldn't store UUID in database"));
    }
    tx.MustCommit();
    h->pre_provisioning_site_id_ = id;
  } else {
    logging::Panicf(
        "Couldn't get pre provisioning site ID: couldn't get value with key {} from the database: "
        "{}",
        kKeyPreProvisioningSiteID, stored.error());
  }
  return h;
}

void Handler::ApplyTrackFile() {
  std::string dir = options_.executable_dir.empty() ? ExecutableDir() : options_.executable_dir;
  if (dir.empty()) return;
  auto path = std::filesystem::path(dir) / kTrackFile;
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::stringstream ss;
  ss << in.rdbuf();
  track::Track t = track::StringToTrack(ss.str());
  if (t.Production()) {
    logging::Infof("set track from external file {}", t.String());
    (void)SetUpdateTrack(*db_, t);
  } else {
    logging::Warnf("the track file contains a invalid track {}", t.String());
  }
  std::error_code ec;
  if (!std::filesystem::remove(path, ec) || ec) {
    logging::Warnf("could not delete the track file: {}", ec ? ec.message() : "not found");
  }
}

track::Track Handler::Track() { return provisioning::Track(*db_).first; }

errors::Result<std::string> Handler::SiteID() {
  auto tx = es_->Begin(false);
  if (!tx) return errors::Fail(tx.error());
  auto keys = tx->Keys<types::Site>();
  if (!keys) return errors::Fail(keys.error());
  if (keys->empty()) return errors::Fail(ErrNoSite);
  return keys->front();
}

bool Handler::IsProvisioned() { return SiteID().has_value(); }

bool Handler::EnsureProvisioned(std::stop_token stop) {
  if (IsProvisioned()) {
    if (!SiteID()) logging::Panicf("could not read provisioned site");
    return true;
  }
  logging::Infof("SC needs to be provisioned ...");
  std::unique_lock lock(mu_);
  if (!completed_cv_.wait(lock, stop, [this] { return completed_; })) return false;
  logging::Infof("SC is successfully provisioned");
  return true;
}

types::Site Handler::GenerateSite(const std::string& site_id, const std::string& site_name,
                                  const std::string& comment, const std::string& org_id,
                                  const std::string& org_name) const {
  types::Site s;
  s.ID = site_id;
  s.OrganizationID = org_id;
  s.OrganizationName = org_name;
  s.Name = site_name.empty() ? config_->HostName() : site_name;
  if (!comment.empty()) s.Comment = comment;
  s.MachineID = config_->MachineID();
  s.ProvisionTime = config::ProcessStartTime();
  s.Connected = true;
  s.AutoAddFoundDevices = false;
  s.AutomaticDeviceDiscovery = true;
  return s;
}

errors::Status Handler::SetSignedCertificates(const std::string& site_name,
                                              const std::string& site_comment,
                                              const SignedCertificates& certs,
                                              const std::function<errors::Status(sql::Tx&)>& also) {
  if (IsProvisioned()) return errors::Fail("failed to set certificates, SC is already provisioned");
  logging::Debugf("Provisioning signed SC CA cert and SC Server cert ...");
  auto keys = ReadPrivateKeysFromDB();
  if (!keys) {
    logging::Errorf("Could not read private keys: {}", keys.error());
    return errors::Fail(keys.error());
  }
  auto info = CheckProvisioningInfo(*keys, certs);
  if (!info) {
    logging::Infof("Setting signed certs failed, certs are not valid, {}", info.error());
    return errors::Fail(info.error());
  }
  types::Site site =
      GenerateSite(info->SiteID, site_name, site_comment, info->OrgID, info->OrgName);
  auto tx = es_->Begin(true);
  if (!tx)
    logging::Panicf(
        "could not commit one of certs, device, or site to the db while provisioning: {}",
        tx.error());
  // Under the writer lock: a site made meanwhile by another caller is never replaced.
  if (auto keys = tx->Keys<types::Site>(); !keys || !keys->empty()) {
    return errors::Fail("failed to set certificates, SC is already provisioned");
  }
  // The answer to the request removes the access code: the site must not be lost after it.
  tx->GetDBTransaction().SyncOnCommit();
  if (also) {
    // A value that the request asked to store failed: the caller answers it, nothing was kept.
    if (auto s = also(tx->GetDBTransaction()); !s) {
      return errors::Fail(errors::Error::Of(ErrStoreValue, s.error().Message()));
    }
  }
  if (auto st = CommitCertsSiteAndDevice(*tx, site, certs); !st) {
    logging::Panicf(
        "could not commit one of certs, device, or site to the db while provisioning: {}",
        st.error());
  }
  tx->MustCommit();
  {
    std::lock_guard lock(mu_);
    completed_ = true;
  }
  completed_cv_.notify_all();
  logging::Infof("SC is provisioned, created site and stored validated certs");
  return {};
}

errors::Result<std::array<std::string, 4>> Handler::GetCSRs(const std::string& org_id,
                                                            const std::string& site_id) {
  auto keys = ReadPrivateKeysFromDB();
  if (!keys) return errors::Fail(keys.error());
  return CSRsForKeys(*keys, org_id, site_id);
}

errors::Result<std::array<std::string, 4>> CSRsForKeys(const PrivateKeysPEM& keys,
                                                       const std::string& org_id,
                                                       const std::string& site_id) {
  const PrivateKeysPEM* k = &keys;
  auto server = crypto::CreateCSRFromKeyRSA(k->ServerKey, org_id, "",
                                            fmt::format("Quellix SC Server:{}", site_id));
  if (!server) return errors::Fail(server.error());
  auto ca =
      crypto::CreateCSRFromKeyRSA(k->CAKey, org_id, "", fmt::format("Quellix SC CA:{}", site_id));
  if (!ca) return errors::Fail(ca.error());
  auto mqtt = crypto::CreateCSRFromKeyRSA(k->MQTTKey, org_id, "",
                                          fmt::format("Quellix SC MQTT:{}", site_id));
  if (!mqtt) return errors::Fail(mqtt.error());
  auto cloud = GenerateCloudCSR(org_id, site_id, k->CloudKey);
  if (!cloud) return errors::Fail(cloud.error());
  return std::array<std::string, 4>{*server, *mqtt, *ca, *cloud};
}

errors::Result<std::string> GenerateCloudCSR(const std::string& org_id, const std::string& site_id,
                                             const std::string& cloud_key_pem) {
  return crypto::CreateCSRFromKeyRSA(cloud_key_pem, org_id, "DiduZazidozode", site_id);
}

bool Handler::TakeToken() {
  std::lock_guard lock(mu_);
  auto now = std::chrono::steady_clock::now();
  tokens_ = std::min(3.0, tokens_ + std::chrono::duration<double>(now - tokens_at_).count() * 0.1);
  tokens_at_ = now;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

std::string Handler::PinPath() const {
  return options_.data_dir.empty() ? std::string(kPinFile)
                                   : (std::filesystem::path(options_.data_dir) / kPinFile).string();
}

std::string ConvertStringToRecommendedFirmwareRule(const std::string& text) {
  return types::ConvertStringToRecommendedFirmwareRule(text);
}

}  // namespace provisioning
