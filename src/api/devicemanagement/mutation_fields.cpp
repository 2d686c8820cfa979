// The field-reader tables of the mutation payload records (mutation_model.h).
#include "api/devicemanagement/mutation_model.h"
#include "graphql/record.h"
#include "graphql/schema.h"

namespace devicemanagement {

// Type and field names are plain text here, so the compiler does not notice when one differs from
// the schema.
void RegisterMutationFields(graphql::Schema& s) {
  using graphql::RecordFields;
  RecordFields<PolicyError>(s, "PolicyError").Field("kind", &PolicyError::Kind);
  RecordFields<SiteError>(s, "SiteError").Field("kind", &SiteError::Kind);
  // One C++ record serves four schema types. CreatePolicyPayloadV2 gets policy and error;
  // CreatePolicyPayload gets policy alone.
  for (const char* type : {"CreatePolicyPayload", "CreatePolicyPayloadV2", "UpdatePolicyPayload",
                           "UpdatePolicyPayloadV2"}) {
    RecordFields<PolicyPayload> f(s, type);
    f.Field("policy", &PolicyPayload::Policy);
    if (std::string_view(type).ends_with("V2")) f.Field("error", &PolicyPayload::Error);
  }
  RecordFields<ApplySitePolicyPayload>(s, "ApplySitePolicyPayload")
      .Field("policyConnection", &ApplySitePolicyPayload::PolicyConnection);
  RecordFields<AddDevicePolicyConnectionPayload>(s, "AddDevicePolicyConnectionPayload")
      .Field("policyConnections", &AddDevicePolicyConnectionPayload::PolicyConnections);
  // The site field is not bound here, because RegisterMutationResolvers gives it a resolver of its
  // own.
  RecordFields<UpdateSitePayload>(s, "UpdateSitePayload").Field("error", &UpdateSitePayload::Error);
}

}  // namespace devicemanagement
