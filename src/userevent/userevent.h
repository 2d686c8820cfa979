// The audit trail of the users' management operations: events are stored in "user_events" as
// soon as an operation has succeeded, and a background sender delivers them in bounded
// batches, oldest first, to the cloud's user-operations registry; the events it accepted are
// deleted, the others stay and go with a later batch (so the registry may get an event twice
// when a delete fails, never none).
//
//   userevent::Handler events(db, {.registry_url = url});
//   events.RegisterUserEventsLogError({userevent::NewDevicesRefreshedUserEvent(user, id)});
//   events.SetRegistry(publisher);   // once the mutual-TLS publisher exists
//   events.Start();                  // a cycle every 30 s
//
// Thread safety: registering may be called from any thread (each call is one write
// transaction); one sender thread; SetRegistry, Start and Stop from the start-up's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/errors/errors.h"
#include "base/utils/scheduler.h"
#include "database/sql/db.h"
#include "userevent/event.h"

namespace userevent {

// The registry's answer to one batch.
struct RegistryAnswer {
  int status = 0;
  std::string body;
};

// Where batches go: the mutual-TLS publisher in the process, a fake in tests.
class Registry {
 public:
  virtual ~Registry() = default;
  // POSTs the JSON batch to the URL (its "%s" is the cloud environment's name, filled in by
  // the publisher). A transport failure, or no client yet, is an error.
  virtual errors::Result<RegistryAnswer> PublishAndReturnBody(std::string_view data,
                                                              std::string_view url) = 0;
};

struct Options {
  std::string registry_url;
  std::chrono::milliseconds interval = std::chrono::seconds(30);
  // Events per batch: a registry that was away for weeks gets many small bodies it accepts
  // rather than one it refuses for ever.
  std::size_t batch_limit = 500;
  // How much of a refusal's body the error text keeps.
  std::size_t max_error_body = 1 << 20;
};

class Handler {
 public:
  Handler(std::shared_ptr<sql::DB> db, Options options);
  ~Handler() { Stop(); }
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Stores all events in one write transaction: all or none.
  errors::Status RegisterUserEvents(const std::vector<Event>& events);
  // As RegisterUserEvents; a failure is only logged (the user's operation stands).
  void RegisterUserEventsLogError(const std::vector<Event>& events);

  void SetRegistry(std::shared_ptr<Registry> registry);
  // Starts the sender: the first cycle one interval after the call.
  void Start();
  // Stops the sender and waits for it; nothing when it is not running.
  void Stop();

  // One cycle: batches of the oldest events until the queue is empty, a batch fails or stop
  // is requested. Returns how many events were sent and deleted; an error keeps the batch.
  errors::Result<std::size_t> SendAndDeleteEvents(std::stop_token stop = {});

  // Every stored event, newest first.
  errors::Result<std::vector<Event>> AllUserEvents() const;

 private:
  struct Stored {
    std::int64_t id = 0;
    Event event;
  };
  errors::Result<std::vector<Stored>> OldestBatch() const;
  errors::Result<std::size_t> SendBatch(std::shared_ptr<Registry> registry);
  std::shared_ptr<Registry> CurrentRegistry();

  std::shared_ptr<sql::DB> db_;
  Options options_;
  std::mutex mu_;
  std::shared_ptr<Registry> registry_;  // under mu_
  utils::Periodic sender_;
  std::chrono::steady_clock::time_point next_;  // the next cycle's time; the sender's own
};

}  // namespace userevent
