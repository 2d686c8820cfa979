/*
 * Replaces the keys and certificates of a provisioned site in two steps that may lie far apart.
 * GenerateCSR makes keys, stores them under a temporary entry and returns the requests to be
 * signed; SetNewCerts later checks the signed set against those keys and installs both. The
 * database entry is the only link between the steps, so the second also works from another handler
 * object with the same parent, organisation and site.
 */
#include "provisioning/reprovision.h"

#include <nlohmann/json.hpp>

#include "base/log/log.h"
#include "database/sql/bucket.h"
#include "provisioning/crypto.h"
#include "provisioning/store.h"

namespace provisioning {

namespace {

// The member names must match those ReadTempKeys looks up, since this is the form in which the
// keys wait in the database.
nlohmann::json KeysJSON(const PrivateKeysPEM& k) {
  return {{"ServerKey", k.ServerKey},
          {"CloudKey", k.CloudKey},
          {"CAKey", k.CAKey},
          {"MQTTKey", k.MQTTKey}};
}

// convertPEM: every key must be a PKCS#1 RSA key.
errors::Status ConvertPEM(const PrivateKeysPEM& k) {
  // Stops at the first key that does not parse and returns its error.
  for (const std::string* pem : {&k.ServerKey, &k.CloudKey, &k.CAKey, &k.MQTTKey}) {
    if (auto st = crypto::ParsePrivateKeyRSA(*pem); !st) return st;
  }
  return {};
}

// Reads through the caller's transaction, so the keys that are checked are the same ones that get
// installed and deleted. A missing entry comes back as the store's error, which means that no
// requests are pending.
errors::Result<PrivateKeysPEM> ReadTempKeys(sql::Tx& tx) {
  nlohmann::json j;
  if (auto st = tx.GetJSONValue(kKeyPrivateKeysTemp, j); !st) return tl::unexpected(st.error());
  PrivateKeysPEM k;
  // A missing member or one that is not a string throws; it is turned into an error here so that
  // callers deal with results only.
  try {
    k.ServerKey = j.at("ServerKey").get<std::string>();
    k.CloudKey = j.at("CloudKey").get<std::string>();
    k.CAKey = j.at("CAKey").get<std::string>();
    k.MQTTKey = j.at("MQTTKey").get<std::string>();
  } catch (const std::exception& e) {
    return errors::Failf("could not decode the temporary keys: {}", e.what());
  }
  if (auto st = ConvertPEM(k); !st) return tl::unexpected(st.error());
  return k;
}

}  // namespace

// Takes organisation and site from the first stored site. Calling it before provisioning is a
// programming error and panics, as does a failing read.
std::shared_ptr<ReProvisionHandler> Handler::NewReProvisionHandler() {
  auto tx = es_->Begin(false);
  if (!tx) logging::Panicf("{}", tx.error());
  auto keys = tx->Keys<types::Site>();
  if (!keys) logging::Panicf("{}", keys.error());
  if (keys->empty()) logging::Panicf("the sc must be provisioned");
  types::Site site;
  if (auto st = tx->Get(keys->front(), &site); !st) logging::Panicf("{}", st.error());
  // shared_from_this requires that the parent is itself owned by a shared_ptr; the new handler
  // then keeps it alive.
  return std::make_shared<ReProvisionHandler>(shared_from_this(), site.OrganizationID.value_or(""),
                                              site.ID);
}

ReProvisionHandler::ReProvisionHandler(std::shared_ptr<Handler> parent, std::string orgID,
                                       std::string siteID)
    : parent_(std::move(parent)), orgID_(std::move(orgID)), siteID_(std::move(siteID)) {}

// The keys are committed before the requests are returned, so a caller never holds requests whose
// keys were lost. Every successful call replaces the earlier keys, and sets signed for those are
// refused from then on.
errors::Result<CSR> ReProvisionHandler::GenerateCSR() {
  auto keys = GeneratePrivateKeys();
  if (!keys) return errors::Failf("could not generate private keys {}", keys.error().Message());
  if (auto st = ConvertPEM(*keys); !st) {
    return errors::Failf("could not convert private keys from PEM format {}", st.error().Message());
  }
  auto csrs = CSRsForKeys(*keys, orgID_, siteID_);
  if (!csrs) return errors::Failf("could not generate CSR {}", csrs.error().Message());
  auto store = [&]() -> errors::Status {
    auto tx = parent_->DB().Begin(true);
    if (!tx) return tl::unexpected(tx.error());
    if (auto st = tx->SetJSONValue(kKeyPrivateKeysTemp, KeysJSON(*keys)); !st) return st;
    return tx->Commit();
  };
  if (auto st = store(); !st)
    return errors::Failf("could not store private keys {}", st.error().Message());
  return CSR{(*csrs)[0], (*csrs)[1], (*csrs)[2], (*csrs)[3]};
}

// Holds one write transaction from reading the temporary keys to the commit, so a GenerateCSR on
// another thread cannot exchange them in between. Each early return leaves the rollback to the
// guard.
errors::Status ReProvisionHandler::SetNewCerts(const SignedCertificates& certs) {
  auto tx = parent_->DB().Begin(true);
  if (!tx) return tl::unexpected(tx.error());
  // Rolled back unless committed.
  struct Guard {
    sql::Tx& tx;
    bool done = false;
    ~Guard() {
      if (done) return;
      if (auto st = tx.Rollback(); !st)
        logging::Warnf("could not roll back re-provisioning: {}", st.error());
    }
  } guard{*tx};

  auto temp = ReadTempKeys(*tx);
  if (!temp) return tl::unexpected(temp.error());
  auto info = CheckProvisioningInfo(*temp, certs);
  if (!info) {
    logging::Infof("validating signed certs failed, certs are not valid, {}", info.error());
    return tl::unexpected(info.error());
  }
  // A set can pair with the temporary keys and still name another organisation or site, because
  // handlers with other IDs share the same entry.
  if (info->OrgID != orgID_) {
    logging::Infof("re provisioned certs has wrong organization ID");
    return errors::Fail("organization ID missmatch");
  }
  if (info->SiteID != siteID_) {
    logging::Infof("re provisioned certs has wrong site ID");
    return errors::Fail("site ID missmatch");
  }

  // The current keys and certificates come through read transactions of their own, which do
  // not wait for the writer lock this transaction holds.
  PrivateKeysPEM keys = *temp;
  // Not finding keys or certificates is accepted, and the temporary keys are then used as they
  // are; any other read error ends the attempt.
  auto current = parent_->ReadPrivateKeysFromDB();
  if (!current && !current.error().Is(sql::ErrValueNotFound))
    return tl::unexpected(current.error());
  auto currentCerts = parent_->ReadCertsFromDB();
  if (!currentCerts && !currentCerts.error().Is(sql::ErrValueNotFound)) {
    return tl::unexpected(currentCerts.error());
  }
  // With a stored cloud certificate and none in the new set, the result is new server and MQTT
  // keys with the old CA and cloud keys. If the set brings a cloud certificate, the new cloud key
  // is used with it.
  if (current) {
    keys.CAKey = current->CAKey;
    // The stored cloud certificate stays when the new set has none: so does its key.
    if (certs.ScCloudCertPem.empty() && currentCerts && !currentCerts->ScCloudCertPem.empty()) {
      keys.CloudKey = current->CloudKey;
    }
  }
  if (auto st = tx->DeleteValue(kKeyPrivateKeysTemp); !st) return st;
  if (auto st = WritePrivateKeysToDBTx(*tx, keys); !st) return st;
  if (auto st = WriteCertsToDBTx(*tx, certs); !st) return st;
  // Set before the commit, so that the guard does not try to roll back a transaction that Commit
  // has already been asked to end.
  guard.done = true;
  return tx->Commit();
}

}  // namespace provisioning
