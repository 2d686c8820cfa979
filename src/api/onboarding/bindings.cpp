/*
 * Turns the store's device events into a queue: the follower's callback pushes updates that carry
 * both the old and the new state, and Next pops them in order for a waiting thread.
 */
#include "api/onboarding/bindings.h"

namespace onboarding {

StoreDeviceChanges::StoreDeviceChanges(const eventsource::Handler& store)
    : follower_(eventsource::Follow(store.ObserveRealtime<types::Device>(),
                                    [q = queue_](const eventsource::Event& e) {
                                      if (e.EventOperation != eventsource::kOperationUpdate) return;
                                      const auto* before = e.Before<types::Device>();
                                      const auto* after = e.After<types::Device>();
                                      if (!before || !after) return;
                                      std::lock_guard l(q->mu);
                                      q->changes.push_back({*before, *after});
                                      q->cv.notify_all();
                                    })) {}

std::optional<DeviceChanges::Change> StoreDeviceChanges::Next(
    std::chrono::steady_clock::time_point deadline) {
  std::unique_lock l(queue_->mu);
  // The predicate is tested before waiting, so a change already queued is returned even if the
  // deadline has passed; an empty queue at the deadline gives nullopt.
  if (!queue_->cv.wait_until(l, deadline, [&] { return !queue_->changes.empty(); }))
    return std::nullopt;
  auto c = std::move(queue_->changes.front());
  queue_->changes.pop_front();
  return c;
}

}  // namespace onboarding
