// The management API's change subscriptions: deviceChangeEvent, siteChangeEvent and
// deviceDiscoveryResult. Each kind has one fan-out that follows its inputs (the entity
// store's change streams through bounded followers, or the inventory's discovery signal)
// and hands every API event to each of its subscribers.
//
//   auto subs = std::make_shared<Subscriptions>(store, inventory.DiscoverDoneChan(), siteID,
//   options); subs->Start(); RegisterSubscriptionResolvers(*schema, subs);
//
// Every subscriber has a queue of its own (SubscriptionOptions::subscriberQueue): handing an
// event over never waits for a client. A subscriber whose queue is full is dropped (its
// subscription ends with an error) and the others go on. The discovery fan-out keeps the
// latest scanning state, so the end of a scan is never lost, and a new subscriber gets that
// state first.
//
// Thread-safety: Subscribe* may be called from any thread; each registry has its own lock,
// held only to queue events (never while a client is written to). The fan-outs are followers
// (no thread of their own while nothing comes); Stop (or destruction) stops them and waits for
// a running one. The subscribers' streams end with their connections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devices/discoverdone.h"
#include "eventsource/eventsource.h"
#include "eventsource/follow.h"
#include "graphql/queued_stream.h"
#include "graphql/schema.h"
#include "types/policy.h"

namespace devicemanagement {

struct SubscriptionOptions {
  // Events that may wait for one subscriber before it is dropped.
  std::size_t subscriberQueue = 256;
  // Change events that may wait for a fan-out (the entity store's bounded followers).
  std::size_t followCapacity = eventsource::kDefaultFollowCapacity;
  // Threads that deliver every subscriber's events (no thread per subscription).
  std::size_t deliveryThreads = graphql::DeliveryPool::kDefaultDeliveryThreads;
};

// The defaults with TARN_SC_GQL_SUBSCRIBER_QUEUE, TARN_SC_GQL_SUBSCRIPTION_FOLLOW_CAPACITY and
// TARN_SC_GQL_DELIVERY_THREADS applied (a value that does not parse ends the start).
SubscriptionOptions SubscriptionOptionsFromEnv();

// 16 characters of [a-zA-Z0-9] from a cryptographically secure source.
std::string randomID();

// Device IDs that occur in only one of the lists, or in both with another Status; each once.
std::vector<std::string> difference(const std::vector<types::DevicePolicyConnection>& before,
                                    const std::vector<types::DevicePolicyConnection>& after);
// The devices a Policy change event concerns: every connection of a new (or removed)
// connection list, the difference of two lists, nothing when the lists are deeply equal.
std::vector<std::string> relevantDevicesChanges(const eventsource::Event& policyEvent);

// The subscribers of one kind, each with its own queued stream.
class SubscriberRegistry : public std::enable_shared_from_this<SubscriberRegistry> {
 public:
  // kind names the subscription in the log lines ("device", "site", "device discovery").
  SubscriberRegistry(std::string kind, std::size_t queue,
                     std::shared_ptr<graphql::DeliveryPool> pool = nullptr);
  // A new subscriber; `first`, when given, is queued for it before any later event.
  std::shared_ptr<graphql::SourceStream> Add(const graphql::Value* first = nullptr);
  // Queues the event for every subscriber; a subscriber whose queue overflows is dropped.
  void Publish(const graphql::Value& event);
  std::size_t Size() const;

 private:
  class Subscriber;
  friend class Subscriptions;  // the discovery state changes under the registry's lock
  void Remove(const std::string& id);

  const std::string kind_;
  const std::size_t queue_;
  const std::shared_ptr<graphql::DeliveryPool> pool_;
  mutable std::recursive_mutex mu_;
  std::map<std::string, std::shared_ptr<graphql::QueuedStream>> subscribers_;
};

class Subscriptions {
 public:
  // The change streams are observed from here on; nothing is delivered before Start.
  Subscriptions(eventsource::Handler& store, devices::DiscoverDone& discoverDone,
                std::string siteID, SubscriptionOptions options = {});
  ~Subscriptions();
  Subscriptions(const Subscriptions&) = delete;
  Subscriptions& operator=(const Subscriptions&) = delete;

  void Start();
  void Stop();

  std::shared_ptr<graphql::SourceStream> resolveDeviceChangeEvent();
  std::shared_ptr<graphql::SourceStream> resolveSiteChangeEvent();
  std::shared_ptr<graphql::SourceStream> resolveDeviceDiscovery();

  // For tests: the live subscribers of each kind.
  std::size_t DeviceSubscribers() const { return devices_->Size(); }
  std::size_t SiteSubscribers() const { return site_->Size(); }
  std::size_t DiscoverySubscribers() const { return discovery_->Size(); }

 private:
  void OnDevice(const eventsource::Event& e, bool behind);
  void OnDevicePolicy(const eventsource::Event& e, bool behind);
  void OnSite(const eventsource::Event& e, bool behind);
  void OnSitePolicy(const eventsource::Event& e, bool behind);
  // The discovery signal's latest offer; offers already seen are skipped. Called once at Start,
  // then by the follower, one call at a time.
  void OnDiscovery(const devices::DiscoverDone::State& s);

  devices::DiscoverDone& discoverDone_;
  const std::string siteID_;
  const SubscriptionOptions options_;
  std::shared_ptr<graphql::DeliveryPool> pool_;
  std::shared_ptr<SubscriberRegistry> devices_, site_, discovery_;
  eventsource::Stream<eventsource::Event> deviceStream_, devicePolicyStream_, siteStream_,
      sitePolicyStream_;
  std::vector<eventsource::Follower> followers_;
  bool scanning_ = false;         // guarded by discovery_'s lock
  std::uint64_t seenOffers_ = 0;  // OnDiscovery's alone
};

// Sets the resolvers of the three subscription fields.
void RegisterSubscriptionResolvers(graphql::Schema& schema,
                                   std::shared_ptr<Subscriptions> subscriptions);

}  // namespace devicemanagement
