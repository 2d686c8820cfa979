/*
 * Stores audit events in the database and drains them to the registry in batches. Registering
 * writes rows whose data part is packed as MessagePack; a sending cycle reads the oldest rows
 * back, posts them as one JSON array and, once the answer is a 2xx, deletes exactly those rows by
 * ID. The read transaction ends before the request and the delete runs in a write transaction of
 * its own, so a slow registry does not hold one open. The registry pointer is shared between
 * threads under the mutex.
 */
#include "userevent/userevent.h"

#include <algorithm>
#include <condition_variable>
#include <utility>

#include "base/log/log.h"
#include "base/text/text.h"
#include "database/sql/userevents.h"
#include "eventsource/msgpack_pool.h"

namespace userevent {

Handler::Handler(std::shared_ptr<sql::DB> db, Options options)
    : db_(std::move(db)), options_(std::move(options)) {
  // SendAndDeleteEvents ends its loop on a batch smaller than the limit. With a limit of 0 an
  // empty queue would never count as smaller, and the loop would run until stopped.
  options_.batch_limit = std::max<std::size_t>(options_.batch_limit, 1);
}

errors::Status Handler::RegisterUserEvents(const std::vector<Event>& events) {
  auto tx = db_->Begin(true);
  if (!tx) return errors::Wrap(tx.error(), "failed to start transaction");
  auto codec = eventsource::SharedMessagePackPool().Take();
  for (const auto& e : events) {
    logging::Debugf("Registering user event with action {}", text::Quote(e.Operation));
    auto data = codec->Encode(e.Data);
    if (!data) return errors::Wrap(data.error(), "unable to encode data field");
    if (auto st = sql::InsertUserEvent(*tx, e.UserID, e.Operation, e.Timestamp, *data); !st) {
      return errors::Wrap(st.error(), "failed to insert user event");
    }
  }
  return tx->Commit();
}

void Handler::RegisterUserEventsLogError(const std::vector<Event>& events) {
  if (auto st = RegisterUserEvents(events); !st) {
    logging::Warnf("Failed to register user events: {}", st.error());
  }
}

void Handler::SetRegistry(std::shared_ptr<Registry> registry) {
  std::lock_guard lock(mu_);
  registry_ = std::move(registry);
}

// Hands out a copy of the pointer, so a cycle keeps its registry alive even if SetRegistry
// replaces it meanwhile.
std::shared_ptr<Registry> Handler::CurrentRegistry() {
  std::lock_guard lock(mu_);
  return registry_;
}

void Handler::Start() {
  if (sender_.Active()) return;
  next_ = std::chrono::steady_clock::now() + options_.interval;
  sender_ = utils::Scheduler::Process().Start(options_.interval, [this](std::stop_token stop) {
    utils::Scheduler::Next wait;
    if (stop.stop_requested()) return wait;
    if (auto n = SendAndDeleteEvents(stop); !n) {
      logging::Warnf("Failed to send user events to cloud: {}", n.error());
    }
    // A cycle longer than the interval is followed by the next one at once, not by a queue.
    const auto now = std::chrono::steady_clock::now();
    // Counts from the planned time, not from the end of the cycle, so the pace does not drift.
    // With an interval of 30 s, a cycle planned for second 30 that ends at 32 is followed at 60,
    // after a wait of 28 s; if it ends at 95, the next follows at once.
    next_ = std::max(next_ + options_.interval, now);
    wait = next_ - now;
    return wait;
  });
}

void Handler::Stop() { sender_.Stop(); }

namespace {
template <class Rows>
errors::Status ReadRows(Rows& rows, std::vector<std::pair<std::int64_t, Event>>& out) {
  auto codec = eventsource::SharedMessagePackPool().Take();
  while (rows.Next()) {
    const auto& r = rows.Event();
    Event e;
    e.UserID = r.UserID;
    e.Operation = r.UserOperation;
    // Stored in microseconds: 1709287200123456 becomes 1709287200 seconds and 123456000
    // nanoseconds.
    e.Timestamp =
        timeutil::Time::FromUnix(r.Timestamp / 1'000'000, (r.Timestamp % 1'000'000) * 1000);
    if (auto st = codec->Decode(r.Data, &e.Data); !st) {
      return errors::Wrap(st.error(), "failed to decode data field");
    }
    out.emplace_back(r.ID, std::move(e));
  }
  (void)rows.Close();
  // Tells a read that broke off from one that reached the end; both leave the loop the same way.
  return rows.Err();
}
}  // namespace

errors::Result<std::vector<Event>> Handler::AllUserEvents() const {
  auto tx = db_->Begin(false);
  if (!tx) return errors::Wrap(tx.error(), "failed to start transaction");
  auto rows = sql::AllUserEvents(*tx);
  if (!rows) return errors::Fail(rows.error());
  std::vector<std::pair<std::int64_t, Event>> read;
  if (auto st = ReadRows(*rows, read); !st) return errors::Fail(st.error());
  (void)tx->Rollback();
  std::vector<Event> out;
  for (auto& [id, e] : read) out.push_back(std::move(e));
  return out;
}

errors::Result<std::vector<Handler::Stored>> Handler::OldestBatch() const {
  auto tx = db_->Begin(false);
  if (!tx) return errors::Wrap(tx.error(), "failed to start transaction");
  auto rows = sql::OldestUserEvents(*tx, static_cast<std::int64_t>(options_.batch_limit));
  if (!rows) return errors::Fail(rows.error());
  std::vector<std::pair<std::int64_t, Event>> read;
  if (auto st = ReadRows(*rows, read); !st) return errors::Fail(st.error());
  (void)tx->Rollback();
  std::vector<Stored> out;
  out.reserve(read.size());
  for (auto& [id, e] : read) out.push_back(Stored{id, std::move(e)});
  return out;
}

errors::Result<std::size_t> Handler::SendBatch(std::shared_ptr<Registry> registry) {
  auto batch = OldestBatch();
  if (!batch) return errors::Wrap(batch.error(), "failed to get all user events");
  if (batch->empty()) return 0;
  // The registry's form is newest first.
  std::vector<Event> events;
  std::vector<std::int64_t> ids;
  for (auto it = batch->rbegin(); it != batch->rend(); ++it) {
    events.push_back(it->event);
    ids.push_back(it->id);
  }
  const std::string json = BatchJSON(events);
  logging::Debugf("Sending user events {}", json);
  // Checked after the empty case, so a cycle without a registry is an error only when events are
  // waiting.
  if (!registry) return errors::Fail("failed to do request: no mtlsHTTPClient in publisher");
  auto answer = registry->PublishAndReturnBody(json, options_.registry_url);
  if (!answer) return errors::Wrap(answer.error(), "failed to do request");
  if (answer->status < 200 || answer->status > 299) {
    auto body = std::string_view(answer->body).substr(0, options_.max_error_body);
    return errors::Failf("got non-200 status: {}, error: {}", answer->status, body);
  }
  // The registry has the events by now; an error before the commit leaves the rows in place, and
  // they are sent again.
  auto tx = db_->Begin(true);
  if (!tx) logging::Panicf("failed to start transaction: {}", tx.error());
  if (auto st = sql::DeleteUserEventsByID(*tx, ids); !st) {
    return errors::Wrap(st.error(), "failed to delete user events");
  }
  if (auto st = tx->Commit(); !st) return errors::Wrap(st.error(), "failed to commit");
  logging::Infof("Sent and deleted {} user events", ids.size());
  return ids.size();
}

errors::Result<std::size_t> Handler::SendAndDeleteEvents(std::stop_token stop) {
  auto registry = CurrentRegistry();
  std::size_t total = 0;
  while (!stop.stop_requested()) {
    auto n = SendBatch(registry);
    if (!n) return errors::Fail(n.error());
    total += *n;
    // A full batch may mean that more rows are waiting. With 1000 events and a limit of 500, two
    // full batches are followed by a third read that finds none and ends the loop.
    if (*n < options_.batch_limit) break;
  }
  return total;
}

}  // namespace userevent
