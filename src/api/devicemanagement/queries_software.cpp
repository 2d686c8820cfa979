// The software queries: the firmware policy rules, the installable applications and on how
// many devices of a selection an application can be installed.
#include <fmt/format.h>

#include "api/devicemanagement/args.h"
#include "api/devicemanagement/device_selection.h"
#include "api/devicemanagement/endpoint.h"
#include "api/devicemanagement/resolver.h"
#include "api/devicemanagement/software.h"

namespace devicemanagement {
namespace {

using args::Member;
using graphql::Json;

}  // namespace

// The list comes back null, not empty, both when no software deployer is configured and when the
// deployer offers no rules, so a client can treat the two cases alike.
errors::Result<graphql::Value> queryResolver::resolveFirmwarePolicies(
    const graphql::ResolveParams&) const {
  if (!r_->dsdSoftware) return graphql::Value(nullptr);
  auto rules = r_->dsdSoftware->FirmwarePolicyRules();
  if (rules.empty()) return graphql::Value(nullptr);
  Json out = Json::array();
  // The cast hands over the rule's raw text, while DisplayName gives the readable form. Only the
  // recommended rule is marked as having selectable firmware.
  for (const auto& rule : rules)
    out.push_back({{"rule", static_cast<const std::string&>(rule)},
                   {"displayName", rule.DisplayName()},
                   {"hasSelectableFirmware", rule == types::FirmwarePolicyType::kQivrRecommended}});
  return graphql::Value(std::move(out));
}

// Unlike the firmware policies, a missing deployer gives an empty array here, never null.
errors::Result<graphql::Value> queryResolver::resolveInstallableApplications(
    const graphql::ResolveParams&) const {
  Json out = Json::array();
  if (r_->dsdSoftware)
    for (const auto& a : r_->dsdSoftware->InstallableDULOs())
      out.push_back({{"appId", a.AppID}, {"niceName", a.NiceName}});
  return graphql::Value(std::move(out));
}

// Counts in two steps: the selection is resolved to device IDs, then the deployer keeps those on
// which the application can be installed. Only the number of kept IDs is returned.
errors::Result<graphql::Value> queryResolver::resolveAppToInstallCount(
    const graphql::ResolveParams& p) const {
  const Json* in = Member(p.args, "input");
  if (!in) return tl::unexpected(errors::Error("input is empty"));
  auto ids = getDeviceIDsFromDeviceSelection(*r_->devicesHandler, Member(*in, "selection"));
  if (!ids)
    return tl::unexpected(errors::Error(fmt::format(
        "failed to get DeviceIDs from DeviceSelection err = {}", ids.error().Message())));
  // Checked after the selection, so a bad selection is reported first even when there is no
  // deployer.
  if (!r_->dsdSoftware) return tl::unexpected(errors::Error("no device software deployer"));
  auto kept = r_->dsdSoftware->InstallableDULOForDevices(*ids, (*in)["appId"].get<std::int64_t>());
  // The deployer's error is passed on without a prefix, unlike the selection error above.
  if (!kept) return tl::unexpected(kept.error());
  return graphql::Value(Json{{"deviceCount", kept->size()}});
}

// Each lambda captures q by value, so the resolver object lives as long as the schema holds these
// entries.
void RegisterSoftwareQueries(graphql::Schema& schema, std::shared_ptr<const queryResolver> q) {
  schema.SetResolver("Query", "firmwarePolicies", Recovering([q](const graphql::ResolveParams& p) {
                       return q->resolveFirmwarePolicies(p);
                     }));
  schema.SetResolver("Query", "installableApplications",
                     Recovering([q](const graphql::ResolveParams& p) {
                       return q->resolveInstallableApplications(p);
                     }));
  schema.SetResolver("Query", "appToInstallCount", Recovering([q](const graphql::ResolveParams& p) {
                       return q->resolveAppToInstallCount(p);
                     }));
}

}  // namespace devicemanagement
