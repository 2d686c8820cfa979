// The cloud certificate renewer: makes sure the site holds a client certificate for its cloud
// key and keeps it valid. While none is stored it asks the certificate-issuing host for one
// ("/issue", site token) once per interval (a day); once one exists it checks its expiry once
// per interval and renews it ("/renew", mutual TLS with the current certificate) when it
// expires within two calendar months. A new certificate must name the site's organisation and
// site and pair with the cloud key, and a heartbeat sent with it must be accepted, before it
// is stored and put into the publisher's mutual-TLS client; a rejected one leaves the old
// certificate in the database and in the client.
//
// Thread safety: Round is the timer's run of Publisher::Start; the other operations are its
// steps, public for tests, and are not meant to run concurrently with it.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "base/errors/errors.h"
#include "base/utils/scheduler.h"
#include "cloud/certstore.h"
#include "cloud/publisher.h"

namespace cloud {

class Renewer {
 public:
  Renewer(Publisher& publisher, std::shared_ptr<CloudCertStore> store, RenewerOptions options);

  // One round, run once per interval until stop, the first at once: a creation attempt while
  // no certificate is stored, otherwise the expiry check. The wait before the next round;
  // none once stopped.
  utils::Scheduler::Next Round(std::stop_token stop);

  // One creation: "/issue", checks, proving heartbeat, store, client swap.
  errors::Status createCloudCert();
  // One expiry check with a renewal when due; failures are logged. True when it renewed.
  bool checkAndRenew();
  // One renewal: "/renew" with the current certificate, then as createCloudCert.
  errors::Status renewAndStoreCloudCert();
  // The certificate against the site's identity, the cloud key and a proving heartbeat.
  errors::Status verifyCloudCert(const std::string& certPEM, const std::string& keyPEM);

 private:
  // The "/issue" or "/renew" exchange's outcome; refused: the text before the status code.
  errors::Status acceptReply(const errors::Result<http::client::Response>& resp,
                             const std::string& keyPEM, const char* refused);
  errors::Status acceptAnswer(const http::client::Response& resp, const std::string& keyPEM);
  std::chrono::system_clock::time_point now() const;

  Publisher& publisher_;
  std::shared_ptr<CloudCertStore> store_;
  RenewerOptions options_;
};

// t plus two calendar months, a day past the month's end rolling over as in civil arithmetic.
std::chrono::system_clock::time_point AddTwoMonths(std::chrono::system_clock::time_point t);

}  // namespace cloud
