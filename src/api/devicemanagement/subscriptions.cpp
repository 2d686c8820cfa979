/*
 * Turns change events of the entity store and the state of device discovery into GraphQL
 * subscription events. Start attaches followers to the store's realtime streams; their callbacks
 * work out which device or site an event concerns and publish a small object to one of three
 * registries, which queue it for every subscriber. A resolver adds a subscriber to its registry,
 * and the subscriber leaves when it is cancelled or its queue is full. Discovery also keeps its
 * last state, so that a new subscriber begins with it. Followers must be stopped before the object
 * goes away, since they call back into it.
 */
#include "api/devicemanagement/subscriptions.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "base/log/log.h"
#include "base/utils/utils.h"
#include "graphql/executor.h"
#include "types/site.h"

namespace devicemanagement {

// Each member's initial value is passed along with the variable's name, so the defaults live in
// SubscriptionOptions and not here.
SubscriptionOptions SubscriptionOptionsFromEnv() {
  SubscriptionOptions o;
  o.subscriberQueue = static_cast<std::size_t>(utils::MustEnvVarInt(
      "TARN_SC_GQL_SUBSCRIBER_QUEUE", static_cast<std::int64_t>(o.subscriberQueue), 1));
  o.followCapacity = static_cast<std::size_t>(utils::MustEnvVarInt(
      "TARN_SC_GQL_SUBSCRIPTION_FOLLOW_CAPACITY", static_cast<std::int64_t>(o.followCapacity), 1));
  o.deliveryThreads = static_cast<std::size_t>(utils::MustEnvVarInt(
      "TARN_SC_GQL_DELIVERY_THREADS", static_cast<std::int64_t>(o.deliveryThreads), 1));
  return o;
}

// Makes a 16-character key for the subscriber map. A byte picks a letter by its remainder: 65 % 62
// is 3, which gives d. Discarded bytes may leave a batch of 32 short, and the outer loop then
// draws another.
std::string randomID() {
  static constexpr char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // sizeof also counts the terminating null character, which must not become a letter.
  constexpr unsigned kLetters = sizeof kAlphabet - 1;  // 62
  std::string out;
  while (out.size() < 16) {
    std::array<unsigned char, 32> buf{};
    if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1)
      throw std::runtime_error("no secure random bytes");
    for (unsigned char b : buf) {
      // Uniform: bytes of 248 and above would favour the first letters.
      if (b >= 248 || out.size() == 16) continue;
      out.push_back(kAlphabet[b % kLetters]);
    }
  }
  return out;
}

// Lists the devices that were removed, added or given another status, each once: first those of
// before in its order, then the new ones in the order of after. With A=1, B=1 before and B=2, C=1
// after, the result is A, B, C; a device with the same status on both sides is left out.
std::vector<std::string> difference(const std::vector<types::DevicePolicyConnection>& before,
                                    const std::vector<types::DevicePolicyConnection>& after) {
  std::unordered_map<std::string, types::PolicyStatus> was, is;
  // emplace keeps the first entry, so if a device is listed twice its first status is the one
  // compared.
  for (const auto& c : before) was.emplace(c.DeviceID, c.Status);
  for (const auto& c : after) is.emplace(c.DeviceID, c.Status);
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto report = [&](const std::string& id) {
    if (seen.insert(id).second) out.push_back(id);
  };
  for (const auto& c : before) {
    auto it = is.find(c.DeviceID);
    if (it == is.end() || it->second != was[c.DeviceID]) report(c.DeviceID);
  }
  for (const auto& c : after)
    if (!was.count(c.DeviceID)) report(c.DeviceID);
  return out;
}

// Finds the devices whose link to a policy changed in this event. A missing image stands for an
// empty policy, so creation and removal take the same path as an edit.
std::vector<std::string> relevantDevicesChanges(const eventsource::Event& e) {
  static const types::Policy kEmpty;
  const types::Policy* before = e.Before<types::Policy>();
  const types::Policy* after = e.After<types::Policy>();
  if (!before) before = &kEmpty;
  if (!after) after = &kEmpty;
  const auto& b = before->DeviceConnections;
  const auto& a = after->DeviceConnections;
  // Ends early when an edit touched other parts of the policy only. The last line dereferences
  // both sides and relies on this return when neither has connections.
  if (eventsource::Equal(b, a)) return {};
  std::vector<std::string> out;
  // With connections on one side only there is nothing to compare, and all devices of that side
  // are reported.
  if (!b && a) {
    for (const auto& c : *a) out.push_back(c.DeviceID);
    return out;
  }
  if (b && !a) {
    for (const auto& c : *b) out.push_back(c.DeviceID);
    return out;
  }
  return difference(*b, *a);
}

// A subscriber's stream: its end (the client stopped, the connection closed) takes it out of
// the registry at once.
class SubscriberRegistry::Subscriber : public graphql::QueuedStream {
 public:
  Subscriber(std::size_t queue, std::weak_ptr<SubscriberRegistry> registry, std::string id,
             std::shared_ptr<graphql::DeliveryPool> pool)
      : QueuedStream(queue, "subscription dropped: the client does not keep up with its events",
                     std::move(pool)),
        registry_(std::move(registry)),
        id_(std::move(id)) {}
  // Ends the stream first, then takes it out of the map. The registry may be gone by then, in
  // which case there is nothing left to remove.
  void Cancel() override {
    QueuedStream::Cancel();
    if (auto r = registry_.lock()) r->Remove(id_);
  }

 private:
  // Weak because the registry's map owns the streams; a strong pointer back would keep both alive
  // in a cycle.
  std::weak_ptr<SubscriberRegistry> registry_;
  std::string id_;
};

SubscriberRegistry::SubscriberRegistry(std::string kind, std::size_t queue,
                                       std::shared_ptr<graphql::DeliveryPool> pool)
    : kind_(std::move(kind)), queue_(queue), pool_(std::move(pool)) {}

// Registers a stream that the map and the caller own together. The registry must itself be held by
// a shared_ptr, or weak_from_this yields an empty pointer and Cancel could not remove the entry.
std::shared_ptr<graphql::SourceStream> SubscriberRegistry::Add(const graphql::Value* first) {
  logging::Debugf("Client starts graphQL {} subscription", kind_);
  std::lock_guard lk(mu_);
  std::string id = randomID();
  while (subscribers_.count(id)) id = randomID();
  auto s = std::make_shared<Subscriber>(queue_, weak_from_this(), id, pool_);
  // Queued before the stream enters the map, so the first value precedes any published event.
  if (first) s->Push(*first);
  subscribers_.emplace(id, s);
  return s;
}

// An unknown id is no error: Publish may have dropped the subscriber before its client cancels.
void SubscriberRegistry::Remove(const std::string& id) {
  std::lock_guard lk(mu_);
  if (subscribers_.erase(id) == 0) return;
  logging::Debugf("Client unsubscribe from {} graphQL subscription", kind_);
}

// Offers the event to all subscribers under the lock, so concurrent calls can't interleave. One
// that can't take it is dropped, and the others still get it.
void SubscriberRegistry::Publish(const graphql::Value& event) {
  // Released after the lock: the last release of a stream joins its thread.
  std::vector<std::shared_ptr<graphql::QueuedStream>> dropped;
  std::lock_guard lk(mu_);
  for (auto it = subscribers_.begin(); it != subscribers_.end();) {
    if (it->second->Push(event)) {
      ++it;
      continue;
    }
    logging::Warnf("graphQL {} subscriber dropped: more than {} events waiting for it", kind_,
                   queue_);
    // Moving the pointer out before the erase keeps the stream alive until the lock is released.
    dropped.push_back(std::move(it->second));
    it = subscribers_.erase(it);
  }
}

std::size_t SubscriberRegistry::Size() const {
  std::lock_guard lk(mu_);
  return subscribers_.size();
}

namespace {
graphql::Value ApiEvent(const char* field, graphql::Json value) {
  return graphql::Value(graphql::Json{{field, value}});
}
}  // namespace

// The store streams are opened here, while Start only attaches the callbacks. Policies are
// observed twice because the device and the site side each consume a stream of their own. The
// registries copy pool_, so the class must declare it before them.
Subscriptions::Subscriptions(eventsource::Handler& store, devices::DiscoverDone& discoverDone,
                             std::string siteID, SubscriptionOptions options)
    : discoverDone_(discoverDone),
      siteID_(std::move(siteID)),
      options_(options),
      pool_(std::make_shared<graphql::DeliveryPool>(options.deliveryThreads)),
      devices_(std::make_shared<SubscriberRegistry>("device", options.subscriberQueue, pool_)),
      site_(std::make_shared<SubscriberRegistry>("site", options.subscriberQueue, pool_)),
      discovery_(
          std::make_shared<SubscriberRegistry>("device discovery", options.subscriberQueue, pool_)),
      deviceStream_(store.ObserveRealtime<types::Device>()),
      devicePolicyStream_(store.ObserveRealtime<types::Policy>()),
      siteStream_(store.ObserveRealtime<types::Site>()),
      sitePolicyStream_(store.ObserveRealtime<types::Policy>()) {}

// The callbacks hold a bare this, so the followers have to stop before the members are destroyed.
Subscriptions::~Subscriptions() { Stop(); }

void Subscriptions::Start() {
  // The first call moves the streams away, so a second has nothing to attach. Stop leaves the list
  // filled, which means a stopped object can't be started again.
  if (!followers_.empty()) return;
  const auto cap = options_.followCapacity;
  followers_.push_back(
      eventsource::FollowBounded(std::move(deviceStream_), cap,
                                 [this](const eventsource::Event& e, bool b) { OnDevice(e, b); }));
  followers_.push_back(eventsource::FollowBounded(
      std::move(devicePolicyStream_), cap,
      [this](const eventsource::Event& e, bool b) { OnDevicePolicy(e, b); }));
  followers_.push_back(eventsource::FollowBounded(
      std::move(siteStream_), cap, [this](const eventsource::Event& e, bool b) { OnSite(e, b); }));
  followers_.push_back(eventsource::FollowBounded(
      std::move(sitePolicyStream_), cap,
      [this](const eventsource::Event& e, bool b) { OnSitePolicy(e, b); }));
  // The state as it is now (a run may have come and gone before), then every later offer.
  auto [latest, offers] = discoverDone_.ObserveLatest();
  // Runs before the follower exists, so the two can't update the discovery state at the same time.
  OnDiscovery(latest);
  followers_.push_back(eventsource::Follow(
      std::move(offers), [this](const devices::DiscoverDone::State& s) { OnDiscovery(s); }));
}

// Ends the followers but not the subscribers' streams. After an explicit call the destructor runs
// it again.
void Subscriptions::Stop() {
  for (auto& f : followers_) f.Stop();
}

namespace {
void WarnBehind(bool behind, const char* what) {
  if (behind)
    logging::Warnf("graphQL {} subscriptions fell behind the change events; some were dropped",
                   what);
}

// The ID of the record an event of T changed. A removed record's after-image is empty: the ID
// is then the one it had.
template <class T>
std::optional<std::string> ChangedID(const eventsource::Event& e, std::string T::*id) {
  const T* after = e.After<T>();
  const T* before = e.Before<T>();
  // Without an after-image no ID is returned and the callers publish nothing.
  if (!after) return std::nullopt;
  return (after->*id).empty() && before ? before->*id : after->*id;
}
}  // namespace

void Subscriptions::OnDevice(const eventsource::Event& e, bool behind) {
  WarnBehind(behind, "device");
  // Checked after the warning, so lost events are logged even when nobody listens.
  if (devices_->Size() == 0) return;
  if (auto id = ChangedID(e, &types::Device::DeviceID))
    devices_->Publish(ApiEvent("deviceId", *id));
}

// Sends one event per affected device, to the same subscribers as OnDevice.
void Subscriptions::OnDevicePolicy(const eventsource::Event& e, bool behind) {
  WarnBehind(behind, "device");
  if (devices_->Size() == 0) return;
  for (const auto& id : relevantDevicesChanges(e)) devices_->Publish(ApiEvent("deviceId", id));
}

void Subscriptions::OnSite(const eventsource::Event& e, bool behind) {
  WarnBehind(behind, "site");
  if (site_->Size() == 0) return;
  if (auto id = ChangedID(e, &types::Site::ID)) site_->Publish(ApiEvent("siteId", *id));
}

// Publishes only when the policy gains or loses its site connection. The event describes a policy
// and not a site, so the ID comes from siteID_.
void Subscriptions::OnSitePolicy(const eventsource::Event& e, bool behind) {
  WarnBehind(behind, "site");
  if (site_->Size() == 0) return;
  const auto* before = e.Before<types::Policy>();
  const auto* after = e.After<types::Policy>();
  bool was = before && before->SiteConnection.has_value();
  bool is = after && after->SiteConnection.has_value();
  if (was != is) site_->Publish(ApiEvent("siteId", siteID_));
}

void Subscriptions::OnDiscovery(const devices::DiscoverDone::State& s) {
  // The state read in Start may arrive again through the follower; the count makes the repeat
  // harmless.
  if (s.offers <= seenOffers_) return;
  // The signal says whether a run has ended; subscribers hear whether one is going on.
  bool scanning = !s.value;
  std::uint64_t offers = s.offers - seenOffers_;
  seenOffers_ = s.offers;
  // Held over the update and the publishing, so a new subscriber can't start with a stale state
  // and miss the change. Publish locks mu_ again on this thread, so the mutex must be recursive.
  std::lock_guard lk(discovery_->mu_);
  // A whole run (or more) came and went before we looked: report its start and its end.
  if (offers > 1 && scanning == scanning_) discovery_->Publish(ApiEvent("scanning", !scanning));
  // Say the last state was idle at count 3 and the next is idle at count 5: subscribers get true,
  // then false. A step of one sends a single event.
  scanning_ = scanning;
  discovery_->Publish(ApiEvent("scanning", scanning));
}

std::shared_ptr<graphql::SourceStream> Subscriptions::resolveDeviceChangeEvent() {
  return devices_->Add();
}
std::shared_ptr<graphql::SourceStream> Subscriptions::resolveSiteChangeEvent() {
  return site_->Add();
}
std::shared_ptr<graphql::SourceStream> Subscriptions::resolveDeviceDiscovery() {
  // Reading the state and joining happen under one lock, so no change falls between them. Add
  // takes the same mutex again.
  std::lock_guard lk(discovery_->mu_);
  graphql::Value first = ApiEvent("scanning", scanning_);
  return discovery_->Add(&first);
}

// Each resolver keeps a shared pointer, so the Subscriptions object lives at least as long as the
// schema's resolvers. Every call adds a new subscriber.
void RegisterSubscriptionResolvers(graphql::Schema& schema,
                                   std::shared_ptr<Subscriptions> subscriptions) {
  schema.SetResolver("Subscription", "deviceChangeEvent",
                     [subscriptions](const graphql::ResolveParams&) {
                       return graphql::Value::Stream(subscriptions->resolveDeviceChangeEvent());
                     });
  schema.SetResolver("Subscription", "siteChangeEvent",
                     [subscriptions](const graphql::ResolveParams&) {
                       return graphql::Value::Stream(subscriptions->resolveSiteChangeEvent());
                     });
  schema.SetResolver("Subscription", "deviceDiscoveryResult",
                     [subscriptions](const graphql::ResolveParams&) {
                       return graphql::Value::Stream(subscriptions->resolveDeviceDiscovery());
                     });
}

}  // namespace devicemanagement
