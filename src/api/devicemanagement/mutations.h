// The mutation side of the resolver root: the handles the mutations need beyond the queries'
// (the entity store, the site handler, the task service, the audit trail, the deployer and
// re-provisioning), the mutation resolvers, and their entries registered on the schema. An
// entry runs its resolve function and, only when it succeeded (a payload that carries a
// domain error counts as success), stores the operation's user events; a failure to store
// them is logged and never changes the answer.
//
//   auto m = std::make_shared<MutationRoot>();
//   m->store = store; m->site = ...; m->tasks = ...; m->userEvents = ...;
//   RegisterMutationResolvers(*schema, queryRoot, m);
//
// Thread-safety: as the query root: shared handles only, each safe from any thread. The
// executor runs a mutation's root fields one after the other.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/devicemanagement/device_selection.h"
#include "api/devicemanagement/resolver.h"
#include "base/errors/errors.h"
#include "database/sql/tasks/tasks.h"
#include "eventsource/handler.h"
#include "graphql/executor.h"
#include "remoteaccess/interfaces.h"
#include "types/device.h"
#include "types/firmware.h"
#include "types/site.h"
#include "userevent/userevent.h"

namespace devicemanagement {

// The longest free text or ID a mutation accepts, in bytes.
inline constexpr std::size_t kMaxMutationInputBytes = 4096;

// What the mutations ask of the site handler.
class SiteOperations {
 public:
  virtual ~SiteOperations() = default;
  virtual std::string SiteID() const = 0;
  virtual errors::Status UpdateSite(types::Site partial) = 0;
  virtual types::Site::AddIPRangeResult AddIPRange(const std::string& name,
                                                   const std::vector<std::string>& ranges) = 0;
  // Removes the range with that ID; an unknown ID or a failed store is the error.
  virtual errors::Status DeleteIPRange(const std::string& id) = 0;
  virtual errors::Status SetBasicAuthAllowed(bool allowed) = 0;
  virtual errors::Status ResetDiduZazidozode() = 0;
  virtual errors::Status RestartDiduZazidozode() = 0;
};

// The unknown range of DeleteIPRange.
extern const errors::Sentinel ErrIPRangeNotFound;

// Removes the range with that ID from the site record in one write transaction of the store.
errors::Status DeleteSiteIPRange(eventsource::Handler& store, const std::string& site_id,
                                 const std::string& id);

// SiteOperations over the site handler.
template <class S>
class SiteOperationsOf : public SiteOperations {
 public:
  SiteOperationsOf(std::shared_ptr<S> s, std::shared_ptr<eventsource::Handler> store)
      : s_(std::move(s)), store_(std::move(store)) {}
  std::string SiteID() const override { return s_->SiteID(); }
  errors::Status UpdateSite(types::Site partial) override {
    return s_->UpdateSite(std::move(partial));
  }
  types::Site::AddIPRangeResult AddIPRange(const std::string& name,
                                           const std::vector<std::string>& ranges) override {
    return s_->AddIPRange(name, ranges);
  }
  errors::Status DeleteIPRange(const std::string& id) override {
    return DeleteSiteIPRange(*store_, s_->SiteID(), id);
  }
  errors::Status SetBasicAuthAllowed(bool allowed) override {
    return s_->SetBasicAuthAllowed(allowed);
  }
  errors::Status ResetDiduZazidozode() override { return s_->ResetDiduZazidozode(); }
  errors::Status RestartDiduZazidozode() override { return s_->RestartDiduZazidozode(); }

 private:
  std::shared_ptr<S> s_;
  std::shared_ptr<eventsource::Handler> store_;
};

// One device's applications for the deployer.
struct DeviceApplicationIDs {
  std::string DeviceID;
  std::vector<std::int64_t> AppIDs;
};

// What the firmware and application mutations ask of the device software deployer.
class SoftwareDeployer {
 public:
  virtual ~SoftwareDeployer() = default;
  // The first stored policy whose firmware deploy setting has that rule.
  virtual std::optional<types::Policy> PolicyExists(const std::string& rule) = 0;
  virtual bool IsSupportedFirmwarePolicyRule(const std::string& rule) = 0;
  virtual errors::Status SetFirmwarePolicyRule(const std::string& rule,
                                               const std::vector<std::string>& device_ids) = 0;
  virtual errors::Status SetAutomatedFirmwareUpgrades(bool automated) = 0;
  struct Deployed {
    std::int64_t started = 0;
    std::vector<std::string> failedDeviceIDs;
  };
  virtual errors::Result<Deployed> DeployApplications(const std::vector<DeviceApplicationIDs>& apps,
                                                      bool addAllToSystemManaged) = 0;
  virtual errors::Status RemoveApplication(const std::string& device_id, std::int64_t app_id,
                                           bool force) = 0;
  virtual errors::Status SetApplicationState(const std::string& device_id, std::int64_t app_id,
                                             const std::string& state) = 0;
  virtual errors::Status AddDULOsToSystemManagedDULOPolicy(
      const std::vector<std::int64_t>& app_ids) = 0;
};

// SoftwareDeployer over the deployer's handler: the firmware-policy operations; the others
// answer "operation not available on this site controller" unless a subclass forwards them
// (the start-up's does, to the deployer).
template <class D>
class SoftwareDeployerOf : public SoftwareDeployer {
 public:
  explicit SoftwareDeployerOf(std::shared_ptr<D> d) : d_(std::move(d)) {}
  std::optional<types::Policy> PolicyExists(const std::string& rule) override {
    auto [found, policy] = d_->policyExists(types::FirmwarePolicyType(rule));
    if (!found) return std::nullopt;
    return policy;
  }
  bool IsSupportedFirmwarePolicyRule(const std::string& rule) override {
    return d_->IsSupportedFirmwarePolicyRule(types::FirmwarePolicyType(rule));
  }
  errors::Status SetFirmwarePolicyRule(const std::string& rule,
                                       const std::vector<std::string>& ids) override {
    return d_->SetFirmwarePolicyRule(types::FirmwarePolicyType(rule), ids);
  }
  errors::Status SetAutomatedFirmwareUpgrades(bool) override { return Unavailable(); }
  errors::Result<Deployed> DeployApplications(const std::vector<DeviceApplicationIDs>&,
                                              bool) override {
    return Unavailable();
  }
  errors::Status RemoveApplication(const std::string&, std::int64_t, bool) override {
    return Unavailable();
  }
  errors::Status SetApplicationState(const std::string&, std::int64_t,
                                     const std::string&) override {
    return Unavailable();
  }
  errors::Status AddDULOsToSystemManagedDULOPolicy(const std::vector<std::int64_t>&) override {
    return Unavailable();
  }

 private:
  static tl::unexpected<errors::Error> Unavailable() {
    return errors::Fail("operation not available on this site controller");
  }
  std::shared_ptr<D> d_;
};

// Re-provisioning of the site's certificates.
class ReProvisioner {
 public:
  virtual ~ReProvisioner() = default;
  // API server, MQTT, CA and cloud signing requests (PEM), in this order; new temporary keys.
  virtual errors::Result<std::vector<std::string>> GenerateCSR() = 0;
  // The four certificates as standard base64 PEM texts and the organisation's name: checked
  // against the temporary keys and put in force.
  virtual errors::Status SetNewCerts(const std::string& apiServerCert, const std::string& mqttCert,
                                     const std::string& caCert, const std::string& orgCaCert,
                                     const std::string& orgName) = 0;
};

// The support report and the device inventory CSV, base64-encoded.
class Reports {
 public:
  virtual ~Reports() = default;
  virtual errors::Result<std::string> GenerateFromAPI(const std::string& text,
                                                      std::optional<std::int64_t> maxSize) = 0;
  virtual errors::Result<std::string> GenerateDeviceInventoryCSVByDeviceIDs(
      const std::vector<std::string>& ids) = 0;
  virtual errors::Result<std::string> GenerateDeviceInventoryCSVByFilter(
      const devices::Filter& filter) = 0;
};

struct MutationRoot {
  std::shared_ptr<eventsource::Handler> store;
  std::shared_ptr<SiteOperations> site;
  std::shared_ptr<sql::TaskService> tasks;
  std::shared_ptr<userevent::Handler> userEvents;  // may be null: nothing recorded
  // The proxy handler's SetProxy.
  std::function<errors::Status(const std::optional<std::string>&)> setProxy;
  // A one-off scan of address ranges (the inventory's DiscoverOnce).
  std::function<errors::Status(const std::vector<std::string>&)> discoverOnce;
  std::shared_ptr<SoftwareDeployer> deployer;         // may be null: software mutations refused
  std::shared_ptr<ReProvisioner> reProvisionHandler;  // may be null: re-provisioning refused
  std::shared_ptr<remoteaccess::SiteRemoteAccess> remoteAccessHandler;  // may be null: refused
  std::shared_ptr<remoteaccess::DeviceRemoteAccess>
      remoteAccessDeviceHandler;     // may be null: refused
  std::shared_ptr<Reports> reports;  // may be null: refused
  // The device account handler's SetAccountInPasswordPolicy; null: refused.
  std::function<errors::Status(const std::string& username, const std::string& password)>
      maintainDeviceAccount;
  // Restarts the service after the delay, in the background (setSiteCerts).
  std::function<void(std::chrono::nanoseconds)> restartAfter;
  // The controller's own application IDs, which the application mutations refuse.
  std::vector<std::int64_t> ownApplicationIDs = {kOwnApplicationID, kOwnApplicationLegacyID};

  static constexpr std::int64_t kOwnApplicationID = 1000;
  static constexpr std::int64_t kOwnApplicationLegacyID = 1001;
};

// Whether the text parses as a UUID in one of the usual forms.
bool IsUUIDText(std::string_view s);

// The request's user ID ("sub"); empty when there is none.
std::string UserIDOf(const std::any& context);
// The same, with the warning "getUserIDFromContext: no user id in context" when empty.
std::string getUserIDFromContext(const std::any& context);

// Registers the mutation entries and their payloads' field readers.
void RegisterMutationResolvers(graphql::Schema& schema, std::shared_ptr<const ResolverRoot> root,
                               std::shared_ptr<const MutationRoot> m);

}  // namespace devicemanagement
