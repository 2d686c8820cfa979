// Re-provisioning: new keys and newly signed certificates for a provisioned site that keeps its
// organisation and site. GenerateCSR makes four temporary keys and their certificate requests
// and keeps the keys aside ("scServer.PrivateKeysTemp"); SetNewCerts checks the signed
// certificates against those keys and the site's identity and makes them, with the keys, the
// site's identity in one write transaction. The site CA key survives (the new CA certificate
// is issued for the temporary CA key's request, but the stored CA key stays), and so does the
// cloud key whenever the new set brings no cloud certificate, so that the stored cloud
// certificate keeps pairing with it. The running process keeps its loaded identity until the
// restart that follows.
//
// Thread safety: any thread; two GenerateCSR calls race only in which key set is kept.
#pragma once

#include <memory>
#include <string>

#include "base/errors/errors.h"
#include "provisioning/provisioning.h"

namespace provisioning {

inline constexpr const char* kKeyPrivateKeysTemp = "scServer.PrivateKeysTemp";

struct CSR {
  std::string ServerCSR, MQTTCSR, CACSR, CloudCSR;  // PEM
};

class ReProvisionHandler {
 public:
  ReProvisionHandler(std::shared_ptr<Handler> parent, std::string orgID, std::string siteID);

  const std::string& OrgID() const { return orgID_; }
  const std::string& SiteID() const { return siteID_; }

  errors::Result<CSR> GenerateCSR();
  // Nothing changes unless everything succeeds.
  errors::Status SetNewCerts(const SignedCertificates& certs);

 private:
  std::shared_ptr<Handler> parent_;
  std::string orgID_, siteID_;
};

}  // namespace provisioning
