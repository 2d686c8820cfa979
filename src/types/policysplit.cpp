/*
 * Turns a policy being saved or deleted into work items for its per-device rows. SplitPolicy reads
 * the stored policy through the transaction, settles whether rows go out at all, and for an update
 * uses DpcDiff to pick the connections to write or remove. The comparison needs the earlier
 * record, so tx.Get must still return it when SplitPolicy runs.
 */
#include "types/policysplit.h"

#include <algorithm>
#include <optional>

#include "eventsource/codec.h"

namespace types {
namespace {

const DevicePolicyConnection* FindDevice(const std::vector<DevicePolicyConnection>& list,
                                         const std::string& device_id) {
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const DevicePolicyConnection& c) { return c.DeviceID == device_id; });
  return it == list.end() ? nullptr : &*it;
}

}  // namespace

// For stored A, B and updated B (edited), C, changed holds the new B and then C, and removed holds
// A.
DpcDiffResult DpcDiff(const std::vector<DevicePolicyConnection>& stored,
                      const std::vector<DevicePolicyConnection>& updated) {
  DpcDiffResult r;
  for (const auto& old : stored) {
    const DevicePolicyConnection* now = FindDevice(updated, old.DeviceID);
    if (now == nullptr) {
      r.removed.push_back(old);
    } else if (!eventsource::Equal(old, *now)) {
      r.changed.push_back(*now);
    }
  }
  for (const auto& now : updated) {
    if (FindDevice(stored, now.DeviceID) == nullptr) r.changed.push_back(now);
  }
  return r;
}

errors::Result<std::vector<eventsource::WorkItem>> SplitPolicy(eventsource::Transaction& tx,
                                                               const Policy& value, bool del) {
  std::optional<Policy> stored;
  {
    Policy p;
    auto got = tx.Get(value.ID, &p);
    if (got) {
      stored = std::move(p);
    } else if (!got.error().Is(eventsource::ErrNotFound)) {
      return tl::unexpected(got.error());
    }
  }

  // A flag present in value wins, even when false; an absent one falls back to the stored policy.
  const bool hidden = value.Hidden ? *value.Hidden : (stored && stored->Hidden.value_or(false));
  const bool despite = value.SendToCloudDespiteHidden
                           ? *value.SendToCloudDespiteHidden
                           : (stored && stored->SendToCloudDespiteHidden.value_or(false));
  std::vector<eventsource::WorkItem> items;
  if (hidden && !despite) return items;

  auto add = [&](const DevicePolicyConnection& c, bool remove, bool removed_from_policy) {
    items.push_back(
        eventsource::WorkItem::Of(c.ToSendingEntity(value.ID, removed_from_policy), remove));
  };

  if (!stored) {
    if (value.DeviceConnections) {
      for (const auto& c : *value.DeviceConnections) add(c, false, false);
    }
  } else if (del) {
    // Rows to delete come from the stored list, whatever value holds.
    if (stored->DeviceConnections) {
      for (const auto& c : *stored->DeviceConnections) add(c, true, false);
    }
  } else if (value.DeviceConnections) {
    // Reached only if value carries a list: an absent one yields no items, while an empty one
    // removes each stored connection.
    static const std::vector<DevicePolicyConnection> kNone;
    auto diff = DpcDiff(stored->DeviceConnections ? *stored->DeviceConnections : kNone,
                        *value.DeviceConnections);
    for (const auto& c : diff.changed) add(c, false, false);
    for (const auto& c : diff.removed) add(c, true, true);
  }
  return items;
}

}  // namespace types
