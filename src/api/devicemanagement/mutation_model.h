// The API model records of the mutation payloads that hold records (policies, connections,
// the site); payloads of plain values are answered as JSON objects.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/devicemanagement/model.h"

namespace devicemanagement {

struct PolicyError {
  std::string Kind;  // PolicyErrorKind
};

struct SiteError {
  std::string Kind;  // SiteErrorKind
};

// CreatePolicyPayload(V2) and UpdatePolicyPayload(V2): a policy, or (V2 only) an error.
struct PolicyPayload {
  std::shared_ptr<const devicemanagement::Policy> Policy;
  std::optional<PolicyError> Error;
};

struct ApplySitePolicyPayload {
  SitePolicyConnection PolicyConnection;
};

struct AddDevicePolicyConnectionPayload {
  std::vector<DevicePolicyConnection> PolicyConnections;
};

// UpdateSitePayload: its site is read by the field's own resolver once the update is stored.
struct UpdateSitePayload {
  std::optional<SiteError> Error;
};

}  // namespace devicemanagement
