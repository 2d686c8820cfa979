// What the cloud certificate renewer needs of provisioning: the site's cloud key and
// certificate in the database, its identity and the certificate request for the cloud key.
// The start-up hands in one over the provisioning handler; tests use one in memory.
// Implementations are called from the renewer's task and must be thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "base/errors/errors.h"
#include "cloud/timer.h"

namespace cloud {

struct CloudIdentity {
  std::string orgID;
  std::string siteID;
  std::string cloudCertPEM;  // empty when the provisioning info holds none
};

class CloudCertStore {
 public:
  virtual ~CloudCertStore() = default;
  virtual bool CheckIfCloudCertExists() = 0;
  virtual errors::Result<std::string> ReadCloudKeyFromDB() = 0;
  virtual errors::Status WriteCloudCertToDB(const std::string& pem) = 0;
  // Fails when no provisioning info is stored.
  virtual errors::Result<CloudIdentity> GetProvisioningInfo() = 0;
  virtual errors::Result<std::string> GenerateCloudCSR(const std::string& orgID,
                                                       const std::string& siteID,
                                                       const std::string& keyPEM) = 0;
};

struct RenewerOptions {
  std::string issueURL;      // template of POST "/issue" on the certificate-issuing host
  std::string renewURL;      // template of POST "/renew" on the mutual-TLS certificate host
  std::string heartbeatURL;  // template of POST "/heartbeats" on the cloud API host
  std::chrono::nanoseconds interval = std::chrono::hours(24);
  std::size_t maxAnswerBytes = 102400;  // of the "/issue" and "/renew" answers
  // The clock of the expiry check; empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
  // Where the rounds wait; empty: the process's scheduler.
  TimerStart timer;
};

}  // namespace cloud
