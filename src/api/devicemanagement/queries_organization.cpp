// The deprecated organization queries: one organization with empty plain fields, whose
// query fields run the top-level queries of the same name and ignore the site ID.
#include <algorithm>

#include "api/devicemanagement/args.h"
#include "api/devicemanagement/endpoint.h"
#include "api/devicemanagement/resolver.h"
#include "api/userauthorization/userauthorization.h"

namespace devicemanagement {
namespace {

// The top-level fetchSnapshot is for administrators; its deprecated twin, which the schema
// leaves unguarded, keeps that rule rather than show device pictures to viewers.
graphql::Resolver AdminOnly(graphql::Resolver r) {
  return [r = std::move(r)](const graphql::ResolveParams& p) {
    std::vector<std::string> granted;
    if (const auto* c = std::any_cast<userauthorization::Context>(&p.context))
      if (auto ops = userauthorization::OperationsFromContext(*c)) granted = std::move(*ops);
    if (std::find(granted.begin(), granted.end(), "qiv_admin") == granted.end())
      throw userauthorization::ForbiddenError(PermissionErrorText(granted, {"qiv_admin"}));
    return r(p);
  };
}

graphql::Json Organization(std::string id) {
  return {{"id", std::move(id)}, {"name", ""}, {"comment", ""}, {"ca_certificate", {{"pem", ""}}}};
}

}  // namespace

errors::Result<graphql::Value> queryResolver::Organizations(const graphql::ResolveParams&) const {
  return graphql::Value(
      graphql::Json{{"count", 1}, {"items", graphql::Json::array({Organization("")})}});
}

errors::Result<graphql::Value> queryResolver::OrganizationByID(
    const graphql::ResolveParams& p) const {
  return graphql::Value(Organization(p.args["input"]["id"].get<std::string>()));
}

void RegisterOrganizationQueries(graphql::Schema& schema, std::shared_ptr<const queryResolver> q,
                                 const graphql::Resolver& timedDevices) {
  schema.SetResolver("Query", "organizations", Recovering([q](const graphql::ResolveParams& p) {
                       return q->Organizations(p);
                     }));
  schema.SetResolver("Query", "organization", Recovering([q](const graphql::ResolveParams& p) {
                       return q->OrganizationByID(p);
                     }));
  // The inputs of the organization's fields carry the members the top-level queries read.
  schema.SetResolver("Organization", "devices", timedDevices);
  schema.SetResolver("Organization", "policies", Recovering([q](const graphql::ResolveParams& p) {
                       return q->resolvePolicies(p);
                     }));
  schema.SetResolver("Organization", "site", Recovering([q](const graphql::ResolveParams& p) {
                       return q->resolveSite(p);
                     }));
  schema.SetResolver("Organization", "systemLogs", Recovering([q](const graphql::ResolveParams& p) {
                       return q->resolveSystemLogs(p);
                     }));
  schema.SetResolver(
      "Organization", "systemSummary",
      Recovering([q](const graphql::ResolveParams& p) { return q->SystemSummary(p); }));
  schema.SetResolver("Organization", "fetchSnapshot",
                     AdminOnly(Recovering([q](const graphql::ResolveParams& p) {
                       return q->resolveFetchSnapshot(p);
                     })));
}

}  // namespace devicemanagement
