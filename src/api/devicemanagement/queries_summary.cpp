// The systemSummary query: a payload whose fields are computed when the request selects them.
#include "api/devicemanagement/endpoint.h"
#include "api/devicemanagement/resolver.h"
#include "api/devicemanagement/summary.h"
#include "devices/handler.h"
#include "graphql/record.h"

namespace devicemanagement {

// Collects the data sources and wraps them in a shared, immutable payload. No device or policy is
// read in this method itself; the field resolvers registered below call the payload's methods when
// a request selects them.
errors::Result<graphql::Value> queryResolver::SystemSummary(const graphql::ResolveParams&) const {
  SummaryDataSources sources;
  // The lambdas outlive this call, so they capture a copy of r_ instead of the resolver's this
  // pointer.
  auto root = r_;
  sources.Devices = [root] { return root->devicesHandler->AllDevicesPartOfSite(); };
  sources.Policies = [root] { return root->policyHandler->AllPolicies(); };
  // The rule is read here, once per payload, so its fields share one value. Without a handler it
  // stays empty and falls through to the default.
  if (r_->dsdHandler)
    sources.RecommendedFirmwareRule = r_->dsdHandler->GetRecommendedFirmwareRule();
  // Covers both a missing handler and a handler that returns an empty rule.
  if (sources.RecommendedFirmwareRule.empty())
    sources.RecommendedFirmwareRule = types::RecommendedFirmwareRule::kLTS;
  // One timestamp per payload, so time-based fields of the same answer can't disagree about the
  // current time.
  sources.Now = timeutil::Time::Now();
  return graphql::RecordValue(std::make_shared<const SummaryPayload>(std::move(sources)));
}

void RegisterSummaryQuery(graphql::Schema& schema, std::shared_ptr<const queryResolver> q) {
  graphql::RecordFields<SummaryPayload>(schema, "SummaryPayload");
  using Field = graphql::Json (*)(const SummaryPayload&);
  // Maps each schema field name to a captureless lambda, which converts to a plain function
  // pointer. The first entries wrap their result in Json; the later ones return the method's
  // result directly. A new summary field needs a row here.
  static const std::pair<const char*, Field> kFields[] = {
      {"deviceTotalCount",
       [](const SummaryPayload& s) { return graphql::Json(s.DeviceTotalCount()); }},
      {"devicesOffline", [](const SummaryPayload& s) { return graphql::Json(s.DevicesOffline()); }},
      {"policyErrors", [](const SummaryPayload& s) { return graphql::Json(s.PolicyErrors()); }},
      {"unstableDevices",
       [](const SummaryPayload& s) { return graphql::Json(s.UnstableDevices()); }},
      {"defaultPassword",
       [](const SummaryPayload& s) { return graphql::Json(s.DefaultPassword()); }},
      {"latestFirmware", [](const SummaryPayload& s) { return graphql::Json(s.LatestFirmware()); }},
      {"devicesWithUnsupportedFirmware",
       [](const SummaryPayload& s) { return graphql::Json(s.DevicesWithUnsupportedFirmware()); }},
      {"policyDistributions", [](const SummaryPayload& s) { return s.PolicyDistributions(); }},
      {"discontinuedDevices", [](const SummaryPayload& s) { return s.DiscontinuedDevices(); }},
      {"deviceOverview", [](const SummaryPayload& s) { return s.DeviceOverview(); }},
      {"warrantyExpiration", [](const SummaryPayload& s) { return s.WarrantyExpiration(); }},
      {"warrantyExpirationDistribution",
       [](const SummaryPayload& s) { return s.WarrantyExpirationDistribution(); }},
      {"deviceInventory", [](const SummaryPayload& s) { return s.DeviceInventory(); }},
      {"firmwareDistribution", [](const SummaryPayload& s) { return s.FirmwareDistribution(); }},
      {"firmwareManagementDistribution",
       [](const SummaryPayload& s) { return s.FirmwareManagementDistribution(); }},
      {"firmwareManagementDistributionV2",
       [](const SummaryPayload& s) { return s.FirmwareManagementDistributionV2(); }},
      {"applicationDistribution",
       [](const SummaryPayload& s) { return s.ApplicationDistribution(); }},
      {"deviceUsers", [](const SummaryPayload& s) { return s.DeviceUsers(); }},
  };
  // The inner lambda copies the function pointer, so it doesn't depend on the loop variable after
  // registration.
  for (const auto& [name, field] : kFields)
    schema.SetResolver(
        "SummaryPayload", name,
        Recovering([field](const graphql::ResolveParams& p) -> errors::Result<graphql::Value> {
          // The source has to be the record SystemSummary returned, since it is unpacked as a
          // SummaryPayload.
          return graphql::Value(field(p.source.As<graphql::RecordRef>().As<SummaryPayload>()));
        }));
  schema.SetResolver("Query", "systemSummary", Recovering([q](const graphql::ResolveParams& p) {
                       return q->SystemSummary(p);
                     }));
}

}  // namespace devicemanagement
