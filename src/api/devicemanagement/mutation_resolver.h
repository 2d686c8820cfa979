// The mutation resolvers (one resolve function per mutation), shared by the files that
// implement them by family: mutations_policy.cpp, mutations_device.cpp, mutations_site.cpp
// and mutations_software.cpp; mutations.cpp holds the entries with their audit events.
// Each resolve function checks its input before anything is read or written and answers the
// payload or the error.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/devicemanagement/convert.h"
#include "api/devicemanagement/mutations.h"
#include "graphql/executor.h"

namespace devicemanagement {

// A payload and the IDs the entry records its per-item events for.
struct Answer {
  graphql::Value value;
  std::vector<std::string> ids;
};

class mutationResolver {
 public:
  mutationResolver(std::shared_ptr<const ResolverRoot> r, std::shared_ptr<const MutationRoot> m);

  // ---- policies ----
  errors::Result<graphql::Value> resolveCreatePolicyV2(const graphql::ResolveParams& p) const;
  errors::Result<graphql::Value> resolveCreatePolicy(const graphql::ResolveParams& p) const;
  errors::Result<graphql::Value> resolveUpdatePolicyV2(const graphql::ResolveParams& p) const;
  errors::Result<graphql::Value> resolveUpdatePolicy(const graphql::ResolveParams& p) const;
  errors::Result<graphql::Value> resolveRemovePolicy(const graphql::ResolveParams& p) const;
  errors::Result<graphql::Value> resolveApplySitePolicy(const graphql::ResolveParams& p) const;
  errors::Result<graphql::Value> resolveRemoveSitePolicy(const graphql::ResolveParams& p) const;
  errors::Result<graphql::Value> resolveAddDevicePolicyConnection(
      const graphql::ResolveParams& p) const;
  errors::Result<graphql::Value> resolveRemoveDevicePolicyConnection(
      const graphql::ResolveParams& p) const;
  errors::Result<graphql::Value> SetDevicePolicyConnections(const graphql::ResolveParams& p) const;
  errors::Result<Answer> resolveCancelFirmwareDeployments(const graphql::ResolveParams& p) const;
  errors::Result<graphql::Value> ExecutePolicies(const graphql::ResolveParams& p) const;
  // The recommended firmware policy, when there is one.
  std::optional<types::Policy> qivrRecommendedPolicy() const;

  // ---- devices ----
  errors::Result<Answer> resolveAddDevicesToSite(const graphql::ResolveParams& p,
                                                 const std::string& user) const;
  errors::Result<Answer> resolveAddDevicesToSiteV2(const graphql::ResolveParams& p,
                                                   const std::string& user) const;
  errors::Result<graphql::Value> resolveDiscoverAndAddDevices(const graphql::ResolveParams& p,
                                                              const std::string& user) const;
  errors::Result<Answer> resolveRemoveDevicesFromSite(const graphql::ResolveParams& p) const;
  errors::Result<graphql::Value> refreshDevices(const graphql::ResolveParams& p) const;
  errors::Result<graphql::Value> RefreshAllDevices(const graphql::ResolveParams& p) const;
  errors::Result<graphql::Value> resolveAddDevicesPassword(const graphql::ResolveParams& p) const;
  errors::Result<graphql::Value> resolveSetDevicePassword(const graphql::ResolveParams& p) const;
  errors::Result<graphql::Value> resolveSetDeviceRootPassword(
      const graphql::ResolveParams& p) const;
  errors::Result<graphql::Value> resolveSetDeviceRootPasswordOnAll(
      const graphql::ResolveParams& p) const;
  errors::Result<graphql::Value> resolveUpdateDevice(const graphql::ResolveParams& p) const;
  errors::Result<graphql::Value> resolveRestartDevice(const graphql::ResolveParams& p) const;

  // ---- site ----
  // The payload, or the domain refusal's kind in it.
  errors::Result<graphql::Value> resolveUpdateSiteV2(const graphql::ResolveParams& p) const;
  errors::Result<graphql::Value> resolveUpdateSite(const graphql::ResolveParams& p) const;
  errors::Result<graphql::Value> resolveConnectToCloud(bool connect) const;
  errors::Result<graphql::Value> resolveSetSiteProxy(const graphql::ResolveParams& p) const;
  errors::Result<graphql::Value> resolveAddIPRange(const graphql::ResolveParams& p) const;
  errors::Result<graphql::Value> DeleteIPRange(const graphql::ResolveParams& p) const;
  errors::Result<graphql::Value> resolveScanIPRanges(const graphql::ResolveParams& p) const;
  errors::Result<graphql::Value> SetBasicAuthAllowed(const graphql::ResolveParams& p) const;
  errors::Result<graphql::Value> resolveGetCsr(const graphql::ResolveParams& p) const;
  errors::Result<graphql::Value> resolveSetSiteCerts(const graphql::ResolveParams& p) const;
  // The site as the site query answers it, for the selection of p.
  errors::Result<graphql::Value> SiteAnswer(const graphql::ResolveParams& p) const;

  errors::Result<graphql::Value> resolveEnableSiteRemoteAccess(
      const graphql::ResolveParams& p) const;
  errors::Result<graphql::Value> DisableSiteRemoteAccess(const graphql::ResolveParams& p) const;
  errors::Result<graphql::Value> resolveEnableDeviceRemoteAccess(
      const graphql::ResolveParams& p) const;
  errors::Result<graphql::Value> resolveDisableDeviceRemoteAccess(
      const graphql::ResolveParams& p) const;
  errors::Result<graphql::Value> resolveGenerateSystemReport(const graphql::ResolveParams& p) const;
  errors::Result<graphql::Value> resolveGenerateDeviceInventory(
      const graphql::ResolveParams& p) const;

  // ---- firmware and applications ----
  errors::Result<Answer> resolveSelectFirmwares(const graphql::ResolveParams& p) const;
  errors::Result<graphql::Value> resolveDeployApplications(const graphql::ResolveParams& p) const;
  errors::Result<graphql::Value> resolveInstallApplication(const graphql::ResolveParams& p) const;
  errors::Result<graphql::Value> resolveRemoveApplication(const graphql::ResolveParams& p) const;
  errors::Result<graphql::Value> resolveSetApplicationState(const graphql::ResolveParams& p) const;
  errors::Result<graphql::Value> resolveSetSystemManagedApplications(
      const graphql::ResolveParams& p) const;
  errors::Result<graphql::Value> resolveSetFirmwarePolicy(const graphql::ResolveParams& p) const;
  errors::Result<graphql::Value> resolveSetAutomatedFirmwareUpgrades(
      const graphql::ResolveParams& p) const;

  // Stores the events (nothing when there are none or no handler).
  void Record(const std::vector<userevent::Event>& events) const;

  const ResolverRoot& root() const { return *r_; }
  const MutationRoot& m() const { return *m_; }

 private:
  errors::Result<SoftwareDeployer::Deployed> DeployApps(
      const std::vector<DeviceApplicationIDs>& apps) const;
  bool IsOwnApplication(std::int64_t id) const;

  std::shared_ptr<const ResolverRoot> r_;
  std::shared_ptr<const MutationRoot> m_;
  std::shared_ptr<const RecordSources> sources_;
};

// {"empty": value} payloads.
graphql::Value EmptyPayload(std::optional<bool> value = std::nullopt);

// Input helpers of the mutations.
bool TooLong(std::string_view s);
bool AnyTooLong(const std::vector<std::string>& list);
// The mutation's "input" argument (null when absent).
const graphql::Json& InputOf(const graphql::ResolveParams& p);
// A text member of an input object; "" when absent.
std::string TextOf(const graphql::Json& in, const char* name);

}  // namespace devicemanagement
