// The API's re-provisioning operations over the provisioning package's handler.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/devicemanagement/mutations.h"
#include "provisioning/reprovision.h"

namespace revozoro {

// Adapts the shared provisioning handler to the management API: named certificate fields become
// plain strings and back, and the handler's errors pass through unchanged. The only state is the
// handler itself, whose ownership is shared.
class APIReProvisioner : public devicemanagement::ReProvisioner {
 public:
  explicit APIReProvisioner(std::shared_ptr<provisioning::ReProvisionHandler> h)
      : h_(std::move(h)) {}

  errors::Result<std::vector<std::string>> GenerateCSR() override {
    auto csr = h_->GenerateCSR();
    if (!csr) return tl::unexpected(csr.error());
    // Position alone tells the four requests apart: server, MQTT, CA, cloud. Reordering them would
    // mislabel them for the caller.
    return std::vector<std::string>{csr->ServerCSR, csr->MQTTCSR, csr->CACSR, csr->CloudCSR};
  }

  errors::Status SetNewCerts(const std::string& apiServerCert, const std::string& mqttCert,
                             const std::string& caCert, const std::string& orgCaCert,
                             const std::string& orgName) override {
    return h_->SetNewCerts(provisioning::CertPEMsToSignedCertificates(apiServerCert, mqttCert,
                                                                      caCert, orgCaCert, orgName));
  }

 private:
  std::shared_ptr<provisioning::ReProvisionHandler> h_;
};

}  // namespace revozoro
