// A test double of the site's remote access for the components that use it.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "remoteaccess/interfaces.h"

namespace remoteaccess::testing {

// Keys as the real handler enrols them, in two steps: ProvisionNewKeys makes the candidates
// "key-1", "key-2", ... and only the latest can be enabled. Every EnableKey, DisableKey,
// Start and Stop is recorded as "enable <key>", "disable", "start", "stop".
class FakeSiteRemoteAccess : public SiteRemoteAccess {
 public:
  types::RemoteAccessStatus Status() override {
    std::lock_guard l(mu_);
    return enabled_.empty() ? types::RemoteAccessStatus::kDisabled
                            : types::RemoteAccessStatus::kEnabledOffline;
  }
  errors::Result<std::string> ProvisionNewKeys() override {
    std::lock_guard l(mu_);
    candidate_ = "key-" + std::to_string(++made_);
    return candidate_;
  }
  errors::Status EnableKey(const std::string& key) override {
    std::lock_guard l(mu_);
    calls_.push_back("enable " + key);
    if (candidate_.empty()) return errors::Fail(ErrNoPrivateKey);
    if (key != candidate_ || enableFails) return errors::Fail(ErrPublicKeyMismatch);
    enabled_ = key;
    candidate_.clear();
    return errors::Ok();
  }
  errors::Status DisableKey() override {
    std::lock_guard l(mu_);
    calls_.push_back("disable");
    enabled_.clear();
    return errors::Ok();
  }
  void Start() override { Record("start"); }
  void Stop() override { Record("stop"); }

  std::vector<std::string> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  std::string Enabled() {
    std::lock_guard l(mu_);
    return enabled_;
  }

  std::atomic<bool> enableFails = false;  // EnableKey refuses even the candidate

 private:
  void Record(std::string call) {
    std::lock_guard l(mu_);
    calls_.push_back(std::move(call));
  }
  std::mutex mu_;
  int made_ = 0;
  std::string candidate_, enabled_;
  std::vector<std::string> calls_;
};

}  // namespace remoteaccess::testing
