// The device account handler: keeps the password of chosen device accounts the same on every
// site device. A user names an account that exists on the devices and its password; the
// accounts live in one hidden system policy (the device account policy), whose DeviceAccounts
// setting this handler serves for the policy engine, and two observers keep every site device
// connected to that policy. The handler never creates or deletes a device account and refuses
// the "root" account.
//
//   auto accounts = std::make_shared<deviceaccount::Handler>(store, policies,
//       NewDevicesHandler(inventory), NewUsersHandler(users));   // policies =
//       NewPolicyHandler(engine)
//   accounts->RegisterHandlers(*policies);   // before the engine's Start
//   accounts->Start(stop);                   // the two observers
//
// A device that lacks an account is reported (its adjust fails with a text naming the
// account), so the account list never counts it as a success.
//
// Thread safety: no state of its own besides the observer threads; every change goes through
// an entity-store write transaction. All operations may be called from any thread. Passwords
// never appear in a log line.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/errors/errors.h"
#include "devices/handler_fwd.h"
#include "eventsource/eventsource.h"
#include "pkg/zemra/users/users.h"
#include "pkg/zemra/zemra.h"
#include "policy/engine.h"
#include "policy/handler.h"
#include "policy/settings_handler.h"

namespace deviceaccount {

inline constexpr char kPolicyID[] = "02cf211e-8769-44a9-9294-ddcf9f588744";
inline constexpr char kPolicyName[] = "Device account policy for all devices";

// What the handler needs of the policy engine.
using policyHandler = policy::Engine;

// What it needs of the device inventory.
class devicesHandler {
 public:
  virtual ~devicesHandler() = default;
  virtual errors::Result<bool> CheckDeviceCredentials(std::stop_token ctx,
                                                      const types::Device& device,
                                                      const std::string& username,
                                                      const std::string& password) = 0;
  virtual std::vector<std::string> GetAllSiteDeviceIDs() = 0;
  virtual std::optional<types::Device> GetDevice(const std::string& id) = 0;
};

// What it needs of the device user API.
class usersHandler {
 public:
  virtual ~usersHandler() = default;
  virtual errors::Result<bool> DoesDeviceHaveUser(std::stop_token ctx, const std::string& username,
                                                  const zemra::Device& device) = 0;
  virtual errors::Status Update(std::stop_token ctx, const zemra::Device& device,
                                const std::string& username, const std::string& password) = 0;
};

// The real neighbours behind the interfaces (they must outlive the handler).
std::shared_ptr<policyHandler> NewPolicyHandler(policy::Handler& engine);
std::shared_ptr<devicesHandler> NewDevicesHandler(std::shared_ptr<devices::Handler> inventory);
std::shared_ptr<usersHandler> NewUsersHandler(std::shared_ptr<const users::Handler> users);

// One row of the account list: every row carries the same counts, since statuses belong to
// devices, not to accounts.
struct AccountPasswordPolicyStatus {
  std::string Username;
  std::int64_t AppliedSuccessCount = 0;
  std::int64_t AppliedFailedCount = 0;
};

class Handler : public policy::SettingsHandler, public std::enable_shared_from_this<Handler> {
 public:
  Handler(eventsource::Handler& eventsource, std::shared_ptr<policyHandler> policies,
          std::shared_ptr<devicesHandler> devices, std::shared_ptr<usersHandler> users);
  ~Handler() override;
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // ---- the settings handler ----
  policy::CheckResult ExecuteCheck(std::stop_token ctx, const std::string& device_id,
                                   const types::Policy& policy) override;
  policy::AdjustResult ExecuteAdjust(std::stop_token ctx, const std::string& device_id,
                                     const types::Policy& policy,
                                     const policy::CheckResult& last) override;
  policy::SettingsHandlerOptions Options() override { return {.MaxParallelJobs = 1000}; }
  bool SettingsHasOverlap(const types::TarnSettings& a, const types::TarnSettings& b) override {
    return a.DeviceAccounts.has_value() && b.DeviceAccounts.has_value();
  }
  std::string String() override { return "Device Account"; }

  // ---- set-up and API ----
  // Registers this handler for DeviceAccounts (before the engine's Start). The handler must
  // be owned by a shared_ptr.
  void RegisterHandlers(policyHandler& engine);
  // Starts the device and policy observers; they end when ctx is stopped or the handler goes.
  void Start(std::stop_token ctx);
  // Ends the observers and waits for them (also done by the destructor).
  void Stop();
  // Adds the account to the policy (created on first use) or replaces its password.
  errors::Status SetAccountInPasswordPolicy(std::stop_token ctx, const std::string& username,
                                            const std::string& password);
  errors::Result<std::vector<AccountPasswordPolicyStatus>> ListAccountsInPasswordPolicy(
      std::stop_token ctx);

 private:
  void ensurePasswordPolicyExists();
  bool policyExists();
  void addDevicesToPolicy(const std::vector<std::string>& device_ids);
  void removeDevicesFromPolicy(const std::vector<std::string>& device_ids);
  void OnDeviceEvent(const eventsource::Event& e);
  void OnPolicyEvent(const eventsource::Event& e);

  eventsource::Handler& eventsource_;
  std::shared_ptr<policyHandler> policyHandler_;
  std::shared_ptr<devicesHandler> devicesHandler_;
  std::shared_ptr<usersHandler> usersHandler_;
  std::vector<eventsource::Follower> observers_;
};

}  // namespace deviceaccount
