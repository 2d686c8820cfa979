// The policy connection split: every write of a Policy through the entity store also writes
// one DevicePolicyConnectionSending row per connection that is new, changed or gone, right
// after the policy, so that the cloud reads connections one by one. Hidden policies get no
// rows unless they are sent to the cloud despite being hidden.
//
// Installed on the store by RegisterEntityTypes (register.h). Runs inside the caller's write
// transaction, before anything of the call is written.
#pragma once

#include <vector>

#include "base/errors/errors.h"
#include "eventsource/eventsource.h"
#include "types/policy.h"

namespace types {

// The connection rows to write after the policy value (delete: the call removes).
// A failure to read the stored policy (other than ErrNotFound) is returned as it is.
errors::Result<std::vector<eventsource::WorkItem>> SplitPolicy(eventsource::Transaction& tx,
                                                               const Policy& value, bool del);

struct DpcDiffResult {
  std::vector<DevicePolicyConnection> changed;  // changed (stored order), then added (new order)
  std::vector<DevicePolicyConnection> removed;  // stored order
};
// Connections matched by DeviceID (first match); compared field by field.
DpcDiffResult DpcDiff(const std::vector<DevicePolicyConnection>& stored,
                      const std::vector<DevicePolicyConnection>& updated);

}  // namespace types
