// The cloud certificate renewer's view of provisioning: the site's cloud key and certificate
// in the database and its identity. Thread-safe as the provisioning handler is.
#pragma once

#include <memory>
#include <string>

#include "cloud/certstore.h"
#include "provisioning/provisioning.h"

namespace revozoro {

class ProvisioningCertStore final : public cloud::CloudCertStore {
 public:
  explicit ProvisioningCertStore(std::shared_ptr<provisioning::Handler> p) : p_(std::move(p)) {}

  bool CheckIfCloudCertExists() override { return p_->CheckIfCloudCertExists(); }
  errors::Result<std::string> ReadCloudKeyFromDB() override { return p_->ReadCloudKeyFromDB(); }
  errors::Status WriteCloudCertToDB(const std::string& pem) override {
    return p_->WriteCloudCertToDB(pem);
  }
  errors::Result<cloud::CloudIdentity> GetProvisioningInfo() override {
    auto [info, found] = p_->GetProvisioningInfo();
    if (!found) return errors::Fail("no certs present");
    return cloud::CloudIdentity{info.OrgID, info.SiteID, info.ScCloudTLSCert.cert_pem};
  }
  errors::Result<std::string> GenerateCloudCSR(const std::string& orgID, const std::string& siteID,
                                               const std::string& keyPEM) override {
    return provisioning::GenerateCloudCSR(orgID, siteID, keyPEM);
  }

 private:
  std::shared_ptr<provisioning::Handler> p_;
};

}  // namespace revozoro
