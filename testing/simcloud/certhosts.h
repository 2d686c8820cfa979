// The simulated certificate hosts of the cloud, each HTTPS on 127.0.0.1 (an ephemeral port)
// with a server CA of its own (CACertPEM):
//   issuing host     POST /issue       site token required; server-authenticated TLS
//   mutual-TLS host  POST /renew       a client certificate of the site CA required
//                    POST /heartbeats  the same; answers the proving heartbeat of a new one
// "/issue" and "/renew" take {"csr": base64 of a PEM request} with a matching digest and answer
// {"pem": certificate}, signed by the site CA with the request's subject. Switches change the
// next answers: status, subject, a certificate for another key, padding, validity, and a hold
// that keeps "/renew" requests waiting (counted on arrival) until it is cleared.
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "http/server.h"
#include "testing/certs/certs.h"

namespace simcloud {

class CertHosts {
 public:
  // siteCA signs the certificates and verifies the mutual-TLS clients.
  static errors::Result<std::unique_ptr<CertHosts>> Start(certs::Issued siteCA);
  ~CertHosts();

  std::string IssueBase() const;  // "https://127.0.0.1:<port>"
  std::string RenewBase() const;
  const std::string& CACertPEM() const { return caPEM_; }

  struct Switches {
    int status = 200;           // of "/issue" and "/renew"
    int heartbeatStatus = 200;  // of "/heartbeats"
    std::string commonName;     // "" = the request's
    std::string organization;   // "" = the request's
    bool otherKey = false;      // certify a key that is not the requester's
    std::size_t padTo = 0;      // answer bytes at least
    std::chrono::seconds validFor = std::chrono::hours(24 * 365);
    bool holdRenew = false;  // "/renew" waits while set, or until the hosts stop
  };
  void Set(Switches s);

  int Count(const std::string& path) const;
  std::vector<std::string> Refusals() const;
  // The certificates issued, oldest first, and the client certificate of each mutual-TLS request.
  std::vector<std::string> Issued() const;
  std::vector<std::string> ClientCertificates(const std::string& path) const;

 private:
  CertHosts() = default;
  http::Response Handle(const http::Request& req, bool mtls);
  http::Response Sign(const http::Request& req);

  certs::Issued siteCA_;
  std::string caPEM_;
  mutable std::mutex mu_;
  std::condition_variable released_;
  bool closing_ = false;
  Switches switches_;
  std::map<std::string, int> counts_;
  std::vector<std::string> refusals_;
  std::vector<std::string> issued_;
  std::map<std::string, std::vector<std::string>> clientCerts_;
  std::unique_ptr<http::Server> issue_, renew_;
};

}  // namespace simcloud
