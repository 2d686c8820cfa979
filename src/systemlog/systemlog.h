// The system log: the site's user-visible history of significant changes, kept as LogEntry
// records in the entity store and never removed.
//
//   systemlog::Handler log(store, site.ID, systemlog::ProxyChanges(proxy));
//   log.Start();                       // follows the store's and the proxy's changes
//   log.SCUpdateFailed(err.Message()); // direct entries
//   auto page = log.GetLogs(0, 50);    // newest first, with the total
//
// Start opens both subscriptions before it returns (earlier changes are never logged) and
// runs one background thread that turns each change into entries (rules.h), one write
// transaction per entry. A change it cannot decode is logged and skipped; the thread goes on.
// The log's own new entries come back to it: a user attaching or detaching sets the site
// record's number of connected clients.
//
// Thread safety: every operation may be called from any thread, also while the follower runs;
// each Append waits for the store's single writer lock. A failure to begin or commit a write
// ends the process (the service manager restarts it). Destroying the handler stops the thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/timeutil/time.h"
#include "base/utils/scheduler.h"
#include "eventsource/eventsource.h"
#include "httpproxy/events.h"
#include "httpproxy/httpproxy.h"
#include "types/logentry.h"

namespace systemlog {

// One page of the log and the number of stored entries.
struct Page {
  std::vector<types::LogEntry> entries;
  std::uint64_t total = 0;
};

// The default and the fallback page size.
inline constexpr std::int64_t kDefaultTake = 50;

class Repository {
 public:
  explicit Repository(std::shared_ptr<eventsource::Handler> es) : es_(std::move(es)) {}

  // Stores a new entry (the store numbers it) in a write transaction of its own.
  void Append(types::LogEntry entry) const;
  // Newest first by When: skip entries, then take (kDefaultTake below 1). IDs are shown as
  // plain decimal numbers; an entry whose ID cannot be decoded ends the page there. A failing
  // read is logged and gives no entries; the total is always given.
  Page SkipAndTakeLogs(std::uint64_t skip, std::int64_t take) const;
  // Every stored entry, in no particular order; empty when the read fails.
  std::vector<types::LogEntry> All() const;
  // Stores the count as the site record's number of connected clients (other fields kept).
  void SetUserConnection(const std::string& site_id, std::int64_t count) const;

 private:
  std::shared_ptr<eventsource::Handler> es_;
};

// Where the proxy changes come from: a new stream of the changes after the call.
using ProxyObserver = std::function<std::shared_ptr<httpproxy::ProxyEventStream>()>;
ProxyObserver ProxyChanges(std::shared_ptr<httpproxy::Handler> proxy);

class Handler {
 public:
  Handler(std::shared_ptr<eventsource::Handler> es, std::string site_id, ProxyObserver proxy);
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Subscribes and starts the follower; once.
  void Start();
  void SCUpdateFailed(std::string_view reason);
  void UserAttached(std::string_view user_id, std::int64_t connected_users);
  void UserDetached(std::string_view user_id, const timeutil::Time& last_seen,
                    std::int64_t connected_users);
  Page GetLogs(std::int64_t skip, std::int64_t take) const;

  const Repository& Repo() const { return repository_; }

 private:
  void HandleChange(const eventsource::Event& e);
  // Logs the proxy changes that have come. Under work_.
  void DrainProxyLocked(std::stop_token stop);
  void HandleLogEntry(const eventsource::Event& e);

  Repository repository_;
  std::string siteID_;
  ProxyObserver proxy_;
  std::shared_ptr<eventsource::Handler> es_;
  std::mutex work_;                                            // one change or proxy poll at a time
  std::shared_ptr<httpproxy::ProxyEventStream> proxyChanges_;  // set by Start
  eventsource::Follower changes_;
  utils::Periodic proxyPoll_;
};

// The text with control characters (and the backslash) escaped as \n, \t, \xNN..., so that a
// text a user chose cannot start or forge a line of the process log.
std::string EscapeControl(std::string_view s);

}  // namespace systemlog
