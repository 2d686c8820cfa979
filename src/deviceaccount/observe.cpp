// The two observers that keep every site device connected to the device account policy.
#include "base/log/log.h"
#include "base/text/text.h"
#include "deviceaccount/deviceaccount.h"

namespace deviceaccount {

namespace {

// Follows the stream until stopped; once the caller's context is stopped, changes are ignored.
eventsource::Follower Observe(eventsource::Stream<eventsource::Event> stream, std::stop_token ctx,
                              std::function<void(const eventsource::Event&)> on_event) {
  return eventsource::Follow(
      std::move(stream),
      [ctx = std::move(ctx), on_event = std::move(on_event)](const eventsource::Event& e) {
        if (!ctx.stop_requested()) on_event(e);
      });
}

}  // namespace

void Handler::Start(std::stop_token ctx) {
  // Both streams are taken before either follower starts, so no change between them is missed.
  auto device_events = eventsource_.ObserveRealtime<types::Device>();
  auto policy_events = eventsource_.ObserveRealtime<types::Policy>();
  observers_.push_back(Observe(std::move(device_events), ctx,
                               [this](const eventsource::Event& e) { OnDeviceEvent(e); }));
  observers_.push_back(Observe(std::move(policy_events), ctx,
                               [this](const eventsource::Event& e) { OnPolicyEvent(e); }));
}

void Handler::OnDeviceEvent(const eventsource::Event& e) {
  if (e.EventOperation != eventsource::kOperationUpdate) return;
  const auto* before = e.Before<types::Device>();
  const auto* after = e.After<types::Device>();
  if (!before || !after || before->IsPartOfSite == after->IsPartOfSite) return;
  if (!policyExists()) return;
  if (after->IsPartOfSite.value_or(false)) {
    addDevicesToPolicy({after->DeviceID});
  } else {
    removeDevicesFromPolicy({after->DeviceID});
  }
}

void Handler::OnPolicyEvent(const eventsource::Event& e) {
  if (e.EventOperation != eventsource::kOperationUpdate) return;
  const auto* after = e.After<types::Policy>();
  if (!after || after->ID != kPolicyID) return;
  // Devices already connected are skipped, and a write that changes nothing makes no event,
  // so the repetition after the engine's own status writes settles.
  addDevicesToPolicy(devicesHandler_->GetAllSiteDeviceIDs());
}

bool Handler::policyExists() {
  auto tx = eventsource_.MustBegin(false);
  auto exists = tx.MustExist<types::Policy>(kPolicyID);
  if (auto r = tx.Rollback(); !r) logging::Panicf("{}", r.error());
  return exists;
}

void Handler::addDevicesToPolicy(const std::vector<std::string>& device_ids) {
  auto tx = eventsource_.MustBegin(true);
  auto added = policyHandler_->AddDeviceConnections(tx, kPolicyID, device_ids, true);
  if (!added) {
    logging::Warnf("failed to add device connections to {} err: {}", text::Quote(kPolicyName),
                   added.error());
  }
  tx.MustCommit();
}

void Handler::removeDevicesFromPolicy(const std::vector<std::string>& device_ids) {
  types::Policy p;
  {
    auto tx = eventsource_.MustBegin(false);
    auto s = tx.Get(kPolicyID, &p);
    if (auto r = tx.Rollback(); !r) logging::Panicf("{}", r.error());
    if (!s) return;
  }
  // Its own write transaction: the read above must be closed first.
  if (auto s = policyHandler_->RemoveDeviceConnection(p.ID, device_ids); !s) {
    logging::Warnf("failed to remove device connections from {} err: {}",
                   text::Quote(p.PolicyName()), s.error());
  }
}

}  // namespace deviceaccount
