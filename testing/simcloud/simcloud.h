// The simulated cloud back end for tests. It holds an organisation CA and, as the provisioning
// client, reads a controller's /info and /csr, signs the requests (site CA and server
// certificates by the organisation CA; MQTT and cloud certificates by the site CA) and posts
// /provision. Not thread-safe: one test thread uses one SimCloud.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "base/errors/errors.h"
#include "testing/certs/certs.h"

namespace simcloud {

struct CSRs {
  std::string server, mqtt, ca, cloud;  // PEM
};

struct SignedSet {
  std::string org_ca, site_ca, server, mqtt, cloud;  // PEM
};

struct Reply {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
};

class SimCloud {
 public:
  static errors::Result<SimCloud> New(std::string org_id = "org-1",
                                      std::string org_name = "Org One");

  const certs::Issued& OrgCA() const { return org_ca_; }
  const std::string& OrgID() const { return org_id_; }
  const std::string& OrgName() const { return org_name_; }

  // Signs the controller's requests, keeping the subjects it asked for.
  errors::Result<SignedSet> Sign(const CSRs& csrs);
  // The /provision body: the set base64-encoded, then `extra` members (siteName, track, ...).
  nlohmann::json ProvisionBody(const SignedSet& set,
                               const nlohmann::json& extra = nlohmann::json::object()) const;

  // One HTTPS request to the controller with Basic "root:<pin>" (unless pin is empty); the
  // controller's self-signed certificate is not verified.
  static Reply Request(const std::string& url, const std::string& method, const std::string& pin,
                       const std::string& body = "");
  // /csr with the organisation and site ID, decoded.
  errors::Result<CSRs> FetchCSRs(const std::string& base_url, const std::string& pin,
                                 const std::string& site_id);
  // The whole exchange; returns the /provision reply.
  errors::Result<Reply> Provision(const std::string& base_url, const std::string& pin,
                                  const std::string& site_id,
                                  const nlohmann::json& extra = nlohmann::json::object());
  // The set that the last Provision sent.
  const SignedSet& LastSigned() const { return last_signed_; }

 private:
  std::string org_id_, org_name_;
  certs::Issued org_ca_;
  SignedSet last_signed_;
};

}  // namespace simcloud
