// The entity publisher keeps the cloud's copy of the site's records up to date. While the site
// is connected (the heartbeat's connected flag) a publishing task wakes once per interval,
// collects every Site, Device, Policy and DevicePolicyConnectionSending row changed since the
// mark "entityDeltaLastPublishedToCloud" (8 bytes, big-endian nanoseconds since 1970), blanks
// the fields the record types mark local or GDPR, and posts them to the cloud in batches
// (1000 entities, halved while the cloud answers 413). The mark moves only after everything of
// a cycle was fetched and accepted, and never past the start of a write transaction that was
// still open when the cycle began: its rows carry earlier stamps but become visible only at
// its commit.
//
//   cloud::EntityPublisher ep(db, store, std::make_shared<cloud::TLSEntityPublisher>(pub),
//                             heartbeat, {.url = apiBase + "/sc/entities"});
//   ep.Start(10s);
//
// Thread safety: a follower of the connected flag (on the shared follower pool) starts and
// stops at most one publishing timer (on the process's scheduler); neither holds a thread
// while it waits. Start and Stop belong to the owner's thread. publishDeltaEntities may be
// called directly (tests) while no publishing timer runs. The destructor stops both.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "base/timeutil/time.h"
#include "cloud/heartbeat.h"
#include "cloud/publisher.h"
#include "cloud/timer.h"
#include "database/sql/db.h"
#include "eventsource/eventsource.h"
#include "eventsource/follow.h"

namespace cloud {

inline constexpr std::string_view kEntityDeltaMarkKey = "entityDeltaLastPublishedToCloud";
// The mark before the first successful publication: 2018-02-11 05:47:27 UTC.
inline constexpr std::int64_t kDefaultEntityDeltaMarkSeconds = 1518328047;

// The mark's stored form and back; none for a value that is not 8 bytes long.
std::string EncodeEntityDeltaMark(timeutil::Time t);
std::optional<timeutil::Time> DecodeEntityDeltaMark(std::span<const std::uint8_t> bytes);

// The begin time of the oldest write transaction open on db now (the database's clock, the
// wall clock outside tests), or none. Rows written in it carry later stamps but become
// visible only at its commit, so a reader of changed rows must not move its mark past it.
std::optional<timeutil::Time> OldestOpenWriteStart(const sql::DB& db);

// Where the batches go: the TLS publisher in the process, a fake in tests.
class entityPublisher {
 public:
  virtual ~entityPublisher() = default;
  // The status code, or the request's failure.
  virtual errors::Result<int> PublishUsingCachedJWT(const PublishData& d) = 0;
};

// The TLS view of the cloud publisher (cached token).
class TLSEntityPublisher final : public entityPublisher {
 public:
  explicit TLSEntityPublisher(std::shared_ptr<const Publisher> p) : p_(std::move(p)) {}
  errors::Result<int> PublishUsingCachedJWT(const PublishData& d) override {
    return p_->TLS().PublishUsingCachedJWT(d);
  }

 private:
  std::shared_ptr<const Publisher> p_;
};

// One packaged record: its identity for log lines and its JSON object as sent.
struct Entity {
  std::string EntityType;
  std::string EntityID;
  std::string json;  // {"EntityType":..,"EntityID":..,"Version":..,"Data":{..},"Deleted":..}
};

// The request body of the entities: {"Entities":[...]}.
std::string EntityListBody(std::span<const Entity> entities);

struct EntityPublisherOptions {
  std::string url;                  // template of POST "/sc/entities" on the cloud API host
  std::size_t maxBatchSize = 1000;  // entities per request
  // Where the publishing cycles wait; empty: the process's scheduler.
  TimerStart timer;
};

// What one cycle did (for tests and the log).
struct CycleOutcome {
  std::size_t collected = 0;              // entities packaged
  std::size_t skipped = 0;                // entities the cloud refused alone as too large
  bool published = false;                 // every batch was accepted
  bool allFetched = true;                 // every type was fetched and packaged
  std::optional<timeutil::Time> newMark;  // the mark stored, when it moved
};

class EntityPublisher {
 public:
  EntityPublisher(std::shared_ptr<sql::DB> db, std::shared_ptr<eventsource::Handler> events,
                  std::shared_ptr<entityPublisher> publisher,
                  std::shared_ptr<const connection> conn, EntityPublisherOptions options);
  ~EntityPublisher();
  EntityPublisher(const EntityPublisher&) = delete;
  EntityPublisher& operator=(const EntityPublisher&) = delete;

  // Starts following the connected flag (once): while connected, a cycle one interval after
  // the previous one ended, the first one interval after connecting.
  void Start(std::chrono::nanoseconds interval);
  // Stops following and publishing and waits for a change or cycle in progress; a cycle that
  // has begun publishing completes first.
  void Stop();

  // One cycle. Stopping is noticed before each entity type is fetched.
  CycleOutcome publishDeltaEntities(std::stop_token stop = {});

  // The changed records of the four types at or after the mark, packaged (exposed for tests
  // and the benchmark); allFetched turns false when a type could not be read.
  std::vector<Entity> fetchAll(timeutil::Time mark, std::stop_token stop, bool& allFetched,
                               bool& stopped);
  // Publishes in chunks of size, halving a chunk the cloud finds too large; an entity refused
  // alone is logged and left out (counted in skipped).
  errors::Status publishBatch(std::span<const Entity> entities, std::size_t size,
                              std::size_t& skipped);

 private:
  // Restarts the publishing timer for the connected state; under supervise_.
  void restartPublishing();
  // A change of the connected flag: the first one pending is logged, the last one wins.
  void onConnectionChange();
  errors::Status publishEntity(std::span<const Entity> chunk);
  std::optional<timeutil::Time> readMark();
  template <class T>
  errors::Status fetchAfter(timeutil::Time mark, const char* typeName, std::vector<Entity>& out);

  std::shared_ptr<sql::DB> db_;
  std::shared_ptr<eventsource::Handler> events_;
  std::shared_ptr<entityPublisher> publisher_;
  std::shared_ptr<const connection> connection_;
  EntityPublisherOptions options_;
  std::chrono::nanoseconds interval_{0};
  std::mutex supervise_;  // the follower's callback against Start and Stop
  bool started_ = false;
  bool stopped_ = false;
  bool connected_ = false;             // under supervise_
  eventsource::Stream<bool> changes_;  // read under supervise_
  utils::Periodic publishing_;         // under supervise_
  eventsource::Follower follower_;     // last: stopped before the members its callback uses
};

}  // namespace cloud
