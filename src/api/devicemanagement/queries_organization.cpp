// The deprecated organization queries: one organization with empty plain fields, whose
// query fields run the top-level queries of the same name and ignore the site ID.
#include "api/devicemanagement/args.h"
#include "api/devicemanagement/endpoint.h"
#include "api/devicemanagement/resolver.h"

namespace devicemanagement {
namespace {

graphql::Json Organization(std::string id) {
  return {{"id", std::move(id)}, {"name", ""}, {"comment", ""}, {"ca_certificate", {{"pem", ""}}}};
}

}  // namespace

errors::Result<graphql::Value> queryResolver::Organizations(const graphql::ResolveParams&) const {
  return graphql::Value(graphql::Json{{"count", 1}, {"items", graphql::Json::array({Organization("")})}});
}

errors::Result<graphql::Value> queryResolver::OrganizationByID(const graphql::ResolveParams& p) const {
  return graphql::Value(Organization(p.args["input"]["id"].get<std::string>()));
}

void RegisterOrganizationQueries(graphql::Schema& schema, std::shared_ptr<const queryResolver> q,
                                 const graphql::Resolver& timedDevices) {
  schema.SetResolver("Query", "organizations", Recovering([q](const graphql::ResolveParams& p) { return q->Organizations(p); }));
  schema.SetResolver("Query", "organization", Recovering([q](const graphql::ResolveParams& p) { return q->OrganizationByID(p); }));
  // The inputs of the organization's fields carry the members the top-level queries read.
  schema.SetResolver("Organization", "devices", timedDevices);
  schema.SetResolver("Organization", "policies", Recovering([q](const graphql::ResolveParams& p) { return q->resolvePolicies(p); }));
  schema.SetResolver("Organization", "site", Recovering([q](const graphql::ResolveParams& p) { return q->resolveSite(p); }));
  schema.SetResolver("Organization", "systemLogs", Recovering([q](const graphql::ResolveParams& p) { return q->resolveSystemLogs(p); }));
  schema.SetResolver("Organization", "systemSummary", Recovering([q](const graphql::ResolveParams& p) { return q->SystemSummary(p); }));
  schema.SetResolver("Organization", "fetchSnapshot",
                     Recovering([q](const graphql::ResolveParams& p) { return q->resolveFetchSnapshot(p); }));
}

}  // namespace devicemanagement
