// The resolver root of the management API: the handles of every component the queries use,
// and the query resolvers registered on the schema. Each entry reads its arguments as the
// executor coerced them, calls its resolve function and answers API model records (model.h)
// that the executor reads through the field-reader tables; a failure is the field's error
// and a throw is a panic that the endpoint recovers (endpoint.h).
//
// Thread-safety: the root holds only shared handles that outlive every request; the
// executor calls the entries from several threads at once, and every handle allows that.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "api/devicemanagement/convert.h"
#include "api/devicemanagement/software.h"
#include "base/errors/errors.h"
#include "devices/filter.h"
#include "devices/handler_fwd.h"
#include "graphql/executor.h"
#include "graphql/schema.h"
#include "policy/handler.h"
#include "provisioning/track/track.h"
#include "systemlog/systemlog.h"
#include "types/devicemodel.h"
#include "types/site.h"
#include "types/task.h"

namespace devicemanagement {

// What the queries ask of the device software deployer.
class DeployerInfo {
 public:
  virtual ~DeployerInfo() = default;
  // The stored recommended firmware rule.
  virtual types::RecommendedFirmwareRule GetRecommendedFirmwareRule() = 0;
};

// The handles of the components the API uses ("Resolver" names the conversions of convert.h).
// One device account whose password the system keeps on every site device.
struct MaintainedAccount {
  std::string Username;
  std::int64_t AppliedSuccessCount = 0;
  std::int64_t AppliedFailedCount = 0;
};

// What the site query asks of the device account handler.
class DeviceAccounts {
 public:
  virtual ~DeviceAccounts() = default;
  virtual errors::Result<std::vector<MaintainedAccount>> ListAccountsInPasswordPolicy(
      std::stop_token ctx) = 0;
};

// DeviceAccounts over the device account handler.
template <class D>
class DeviceAccountsOf : public DeviceAccounts {
 public:
  explicit DeviceAccountsOf(std::shared_ptr<D> d) : d_(std::move(d)) {}
  errors::Result<std::vector<MaintainedAccount>> ListAccountsInPasswordPolicy(
      std::stop_token ctx) override {
    auto r = d_->ListAccountsInPasswordPolicy(ctx);
    if (!r) return tl::unexpected(r.error());
    std::vector<MaintainedAccount> out;
    for (const auto& a : *r)
      out.push_back({a.Username, a.AppliedSuccessCount, a.AppliedFailedCount});
    return out;
  }

 private:
  std::shared_ptr<D> d_;
};

// DeployerInfo over the deployer's handler.
template <class D>
class DeployerInfoOf : public DeployerInfo {
 public:
  explicit DeployerInfoOf(std::shared_ptr<D> d) : d_(std::move(d)) {}
  types::RecommendedFirmwareRule GetRecommendedFirmwareRule() override {
    return d_->GetRecommendedFirmwareRule();
  }

 private:
  std::shared_ptr<D> d_;
};

struct ResolverRoot {
  std::shared_ptr<devices::Handler> devicesHandler;
  std::shared_ptr<policy::Handler> policyHandler;
  std::shared_ptr<DeployerInfo> dsdHandler;
  std::shared_ptr<const config::Handler> configHandler;  // may be null: no serial is the host's
  std::string gqlVersion;                                // the manifest's schema version
  std::function<types::Site()> getSite;                  // the site handler's GetSite
  std::function<std::optional<std::string>()> proxyURL;  // the proxy handler's ProxyURLString
  std::shared_ptr<DeviceAccounts> deviceAccountHandler;
  track::Track track;
  // A page of the system log, newest first (the system log's GetLogs).
  std::function<systemlog::Page(std::int64_t skip, std::int64_t take)> getLogs;
  // The software queries' view of the deployer; absent: no rules and no applications.
  std::shared_ptr<DeployerSoftware> dsdSoftware;
  // The task service's GetGroupSummary.
  std::function<errors::Result<std::shared_ptr<types::TaskGroupSummary>>(const types::UUID&)>
      getGroupSummary;
};

// What the conversions read, over the root's handlers.
std::shared_ptr<const RecordSources> NewRecordSources(std::shared_ptr<const ResolverRoot> r);

// The proxy URL as API users see it: a password in it written as "xxxxx".
std::string RedactedProxyURL(std::string_view url);

// The three query-shape guards' errors.
extern const errors::Error ErrDeviceConnectionsInQuery;
extern const errors::Error ErrMoreThanOneDeviceConnectionsInQuery;
extern const errors::Error ErrMoreThanOnePolicyConnectionsInQuery;

// Whether the selection, walked as written, holds `wanted` fields named (or aliased) name
// along one path (see the guards).
bool findFields(const graphql::ast::SelectionSet& set, int countSoFar, int wanted,
                std::string_view name);
bool hasDeviceConnectionFields(const graphql::ResolveInfo& info);
bool hasMoreThanOneDeviceConnectionFields(const graphql::ResolveInfo& info);
bool hasMoreThanOnePolicyConnectionsFields(const graphql::ResolveInfo& info);

// The API's DeviceFilter (a coerced input value) as the inventory's filter.
errors::Result<devices::Filter> buildFilter(const graphql::Json& filter);

// Device ID → the policies covering it with its connection; every listed device has an entry.
// Hidden policies count only when they hold a firmware deployment part.
std::map<std::string, std::vector<AppliedPolicy>> policiesForDevice(
    const std::vector<types::Policy>& policies, const std::vector<types::DeviceWithModel>& devices);
std::map<std::string, std::vector<AppliedPolicy>> policiesForDevice(
    const std::vector<types::Policy>& policies,
    const std::vector<const types::DeviceWithModel*>& devices);

class queryResolver {
 public:
  explicit queryResolver(std::shared_ptr<const ResolverRoot> r);
  errors::Result<graphql::Value> resolveDevices(const graphql::ResolveParams& p) const;
  errors::Result<graphql::Value> resolvePolicies(const graphql::ResolveParams& p) const;
  errors::Result<graphql::Value> About(const graphql::ResolveParams& p) const;
  errors::Result<graphql::Value> resolveSite(const graphql::ResolveParams& p) const;
  errors::Result<graphql::Value> resolveSystemLogs(const graphql::ResolveParams& p) const;
  errors::Result<graphql::Value> resolveFetchSnapshot(const graphql::ResolveParams& p) const;
  // Site.allPolicies with its own (coerced) argument.
  errors::Result<graphql::Value> AllPolicies(const graphql::ResolveParams& p) const;
  errors::Result<graphql::Value> SystemSummary(const graphql::ResolveParams& p) const;
  errors::Result<graphql::Value> resolveTasks(const graphql::ResolveParams& p) const;
  errors::Result<graphql::Value> resolveTaskGroup(const graphql::ResolveParams& p) const;
  errors::Result<graphql::Value> resolveFirmwarePolicies(const graphql::ResolveParams& p) const;
  errors::Result<graphql::Value> resolveInstallableApplications(
      const graphql::ResolveParams& p) const;
  errors::Result<graphql::Value> resolveAppToInstallCount(const graphql::ResolveParams& p) const;
  errors::Result<graphql::Value> Organizations(const graphql::ResolveParams& p) const;
  errors::Result<graphql::Value> OrganizationByID(const graphql::ResolveParams& p) const;

 private:
  class Sources;
  // The policies with that ID and every tag, hidden ones left out, with their connections.
  graphql::Value ShownPolicies(const std::optional<std::string>& id,
                               const std::vector<std::string>& tags) const;
  std::shared_ptr<const ResolverRoot> r_;
  std::shared_ptr<const RecordSources> sources_;
};

// The field readers of the site's model records (site_model.h).
void RegisterSiteFields(graphql::Schema& schema);

// The entries of the summary, task, software and organization queries.
void RegisterSummaryQuery(graphql::Schema& schema, std::shared_ptr<const queryResolver> q);
void RegisterTaskQueries(graphql::Schema& schema, std::shared_ptr<const queryResolver> q);
void RegisterSoftwareQueries(graphql::Schema& schema, std::shared_ptr<const queryResolver> q);
void RegisterOrganizationQueries(graphql::Schema& schema, std::shared_ptr<const queryResolver> q,
                                 const graphql::Resolver& timedDevices);

// Registers every query entry on the schema (and RegisterSiteFields).
void RegisterQueryResolvers(graphql::Schema& schema, std::shared_ptr<const ResolverRoot> root);

}  // namespace devicemanagement
