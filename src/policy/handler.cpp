/*
 * Feeds the policy queue from store changes and check requests, and runs the engine's two
 * background threads. Two followers and CheckPolicies put items into one inbox; EventRoutine takes
 * them one at a time and turns them into queue calls that add, remove or bring forward pairs of
 * device and policy. The second thread runs the queue's own loop, which works those pairs off.
 * inboxLock_ guards the inbox with its counters and stopped_, while stateLock_ guards started_.
 * Handlers are registered first, then Start is called, and Stop or the destructor ends and joins
 * the threads.
 */
#include "policy/handler.h"

#include <fmt/ranges.h>

#include <algorithm>

#include "appfeatures/appfeatures.h"
#include "base/log/log.h"
#include "base/text/text.h"
#include "base/utils/threadname.h"
#include "base/utils/utils.h"

namespace policy {

namespace {

QueueSettings MakeQueueSettings(std::chrono::nanoseconds wake, std::chrono::nanoseconds check,
                                std::vector<std::string> prefixes) {
  QueueSettings s;
  s.wakeUpPeriod = wake;
  s.checkPeriod = check;
  s.hasSwitchPrefixes = std::move(prefixes);
  // The value already in QueueSettings serves as the fallback, so the default number is kept in
  // one place.
  s.jobWorkers = static_cast<std::size_t>(utils::MustEnvVarInt(
      "TARN_SC_POLICY_JOB_WORKERS", static_cast<std::int64_t>(s.jobWorkers), 1));
  return s;
}

std::chrono::nanoseconds ReadWakeUp() {
  auto d = utils::MustEnvVarTime("TARN_SC_POLICY_WAKE_UP_TIME", std::chrono::seconds(10));
  logging::Infof("Setting policy wake-up period to: {}", text::FormatDuration(d));
  return d;
}

// The mode picks only the fallback; the variable overrides it in either mode. A mode that is not
// the device host one gets 30 minutes.
std::chrono::nanoseconds ReadCheck(const std::string& mode) {
  std::chrono::nanoseconds def = mode == appfeatures::kModeDeviceHost
                                     ? std::chrono::nanoseconds(std::chrono::minutes(5))
                                     : std::chrono::nanoseconds(std::chrono::minutes(30));
  auto d = utils::MustEnvVarTime("TARN_SC_POLICY_CHECK_TIME", def);
  logging::Infof("Setting device policy check period to: {}", text::FormatDuration(d));
  return d;
}

// A list given in the options wins and is used as it stands; only the variable's text goes through
// the parser.
std::vector<std::string> SwitchPrefixes(std::vector<std::string> given) {
  if (!given.empty()) return given;
  return ParseHardwareIDPrefixes(utils::Getenv("TARN_SC_POLICY_HAS_SWITCH_PREFIXES"));
}

}  // namespace

// For example "7A1, 7b2,,7B2" gives 7A1 and 7B2: the lower-case entry is dropped with a warning,
// the empty one silently. Order and duplicates are kept.
std::vector<std::string> ParseHardwareIDPrefixes(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto comma = text.find(',');
    // Without a comma the position is npos, and substr then takes the whole rest.
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item.empty()) continue;
    bool ok = item.size() == 3 && std::all_of(item.begin(), item.end(), [](char c) {
                return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
              });
    if (!ok) {
      logging::Warnf(
          "Ignoring hardware ID prefix \"{}\": want three upper-case hexadecimal characters",
          std::string(item));
      continue;
    }
    out.emplace_back(item);
  }
  return out;
}

// Members are initialised in the order the header declares them. The clock and both periods must
// stay declared before queue_, which is built from them.
Handler::Handler(eventsource::Handler& store, Options options)
    : store_(store),
      clock_(options.clock ? options.clock : NewSystemTime()),
      wakeUpPeriod_(ReadWakeUp()),
      checkPeriod_(ReadCheck(options.deploymentMode)),
      queue_(store, options.accessChecker, clock_, options.config,
             MakeQueueSettings(wakeUpPeriod_, checkPeriod_,
                               SwitchPrefixes(options.hasSwitchPrefixes))) {}

// The jthread members alone would only ask their own loops to end; Stop also cancels running jobs
// and wakes callers blocked in CheckPolicies.
Handler::~Handler() { Stop(); }

void Handler::RegisterHandler(std::shared_ptr<SettingsHandler> handler,
                              const types::TarnSettings& tmpl) {
  // Held to the end, so Start cannot slip in between the check of started_ and the registration.
  std::lock_guard lk(stateLock_);
  auto kinds = tmpl.ActiveSettings();
  if (started_) {
    logging::Panicf(
        "Attempted to register new handler for setting [{}], but policy engine has already "
        "started.",
        fmt::join(kinds, " "));
  }
  for (const auto& kind : kinds) queue_.Register(kind, handler);
}

// Stop does not clear started_, so a stopped engine cannot be started again; a restart takes a new
// Handler.
void Handler::Start() {
  std::lock_guard lk(stateLock_);
  if (started_) return;
  started_ = true;
  // Subscribed before anything is read, so that no later commit is missed.
  auto policies = store_.ObserveRealtime<types::Policy>();
  auto devices = store_.ObserveRealtime<types::Device>();
  // Comes before the followers run, so changes committed since the subscription are applied on top
  // of the pairs read here.
  queue_.SchedulePersistedDeviceConnections();
  policyFollower_ =
      eventsource::Follow(std::move(policies), [this](const eventsource::Event& e) { Enqueue(e); });
  deviceFollower_ =
      eventsource::Follow(std::move(devices), [this](const eventsource::Event& e) { Enqueue(e); });
  eventThread_ = std::jthread([this](std::stop_token st) {
    utils::SetThreadName("policy-events");
    EventRoutine(st);
  });
  jobThread_ = std::jthread([this](std::stop_token st) {
    utils::SetThreadName("policy-jobs");
    queue_.Run(st);
  });
}

void Handler::RequestStop() {
  {
    // Start assigns the threads under this same lock, so seeing started_ set means that they
    // exist.
    std::lock_guard lk(stateLock_);
    if (!started_) return;
  }
  eventThread_.request_stop();
  jobThread_.request_stop();
  queue_.CancelJobs();
  {
    // Setting the flag under the lock keeps a waiter from testing its condition just before the
    // change and then sleeping through the notification.
    std::lock_guard lk(inboxLock_);
    stopped_ = true;  // check requests waiting for the event routine return now
  }
  inboxCv_.notify_all();
}

void Handler::Stop() {
  {
    std::lock_guard lk(stateLock_);
    if (!started_) return;
  }
  RequestStop();
  policyFollower_.Stop();
  deviceFollower_.Stop();
  // After an explicit Stop the destructor gets here again; the threads are then no longer joinable
  // and are skipped.
  if (eventThread_.joinable()) eventThread_.join();
  if (jobThread_.joinable()) jobThread_.join();
}

std::uint64_t Handler::DeviceEventsHandled() {
  std::lock_guard lk(inboxLock_);
  return devicesHandled_;
}

// The item in hand is not counted: zero means everything was taken, not that everything was
// handled.
std::size_t Handler::EventsWaiting() {
  std::lock_guard lk(inboxLock_);
  return inbox_.size();
}

void Handler::Enqueue(Item item) {
  std::lock_guard lk(inboxLock_);
  inbox_.push_back(std::move(item));
  // Counts store events too, because CheckPolicies compares its place in this count with taken_.
  ++enqueued_;
  inboxCv_.notify_all();
}

// The engine must be running, since only the event routine takes requests. On return the request
// has been taken, but its checks need not have run or even been queued.
void Handler::CheckPolicies(const std::vector<std::string>& policy_ids,
                            const std::vector<std::string>& device_ids) {
  std::unique_lock lk(inboxLock_);
  if (stopped_) return;
  inbox_.push_back(CheckRequest{policy_ids, device_ids});
  // The ticket is the request's place among all items ever queued. With 7 queued and 5 taken it
  // becomes 8, and the wait ends once the two older items and this one are taken.
  auto mine = ++enqueued_;
  inboxCv_.notify_all();
  inboxCv_.wait(lk, [&] { return taken_ >= mine || stopped_; });
}

void Handler::EventRoutine(std::stop_token stop) {
  while (true) {
    Item item;
    {
      std::unique_lock lk(inboxLock_);
      // Returns false only when a stop is requested and the inbox is empty. With items left it
      // returns true even on a stop, hence the second test.
      if (!inboxCv_.wait(lk, stop, [&] { return !inbox_.empty(); })) return;
      // A backlog (the first inspections of a large site trigger an event per device, each
      // reading every policy) would hold the stop for seconds: the next start reads it all
      // again from the store.
      if (stop.stop_requested()) return;
      item = std::move(inbox_.front());
      inbox_.pop_front();
      ++taken_;
      // Followers, requesters and this routine share one condition variable, so all are woken and
      // each tests its own condition.
      inboxCv_.notify_all();
    }
    // Handled without inboxLock_, so followers can go on queueing while a slow item is worked on.
    if (auto* r = std::get_if<CheckRequest>(&item)) {
      logging::Infof("Checking policies due to API call");
      PrioritizePolicyChecksFromAPI(*r);
      continue;
    }
    const auto& e = std::get<eventsource::Event>(item);
    if (e.Is<types::Device>()) {
      OnDeviceEvent(e);
      // Counted after the handling, so a reader of the number knows that the queue changes are
      // done.
      std::lock_guard lk(inboxLock_);
      ++devicesHandled_;
    } else if (e.Is<types::Policy>()) {
      OnPolicyEvent(e);
    } else {
      logging::Panicf("unexpected {} event in the policy engine", e.EntityTypeName);
    }
  }
}

// An unset IsPartOfSite counts as false. A newly stored device causes nothing here; its pairs come
// with a later update or a policy's connection.
void Handler::OnDeviceEvent(const eventsource::Event& e) {
  const auto* before = e.Before<types::Device>();
  const auto* after = e.After<types::Device>();
  if (e.EventOperation == eventsource::kOperationDelete) {
    queue_.RemoveEntriesFor(&before->DeviceID, nullptr);
    return;
  }
  if (e.EventOperation != eventsource::kOperationUpdate) return;
  bool was = before->IsPartOfSite.value_or(false);
  bool is = after->IsPartOfSite.value_or(false);
  if (!was && is) {
    queue_.AddNewDeviceConnection(after->DeviceID, nullptr);
  } else if (was && !is) {
    queue_.RemoveEntriesFor(&after->DeviceID, nullptr);
  } else {
    for (const auto& p : queue_.TriggeredPolicies(*before, *after)) {
      queue_.PrioritizeEntriesFor(&after->DeviceID, &p, true, false);
    }
  }
}

// Compares the connection lists by device. From {A, B} to {B, C}, A's entry is removed, C's is
// added and B's is left alone.
void Handler::OnPolicyEvent(const eventsource::Event& e) {
  const auto* before = e.Before<types::Policy>();
  const auto* after = e.After<types::Policy>();
  if (e.EventOperation == eventsource::kOperationDelete) {
    queue_.RemoveEntriesFor(nullptr, before);
    return;
  }
  // A policy stored with its connections in one commit arrives as a single new record: every
  // connection counts as added, or its pairs would wait for the next start.
  bool created = e.EventOperation == eventsource::kOperationNew;
  if (!created && e.EventOperation != eventsource::kOperationUpdate) return;
  static const std::vector<types::DevicePolicyConnection> kNone;
  const auto& b = !created && before->DeviceConnections ? *before->DeviceConnections : kNone;
  const auto& a = after->DeviceConnections ? *after->DeviceConnections : kNone;
  auto has = [](const std::vector<types::DevicePolicyConnection>& list, const std::string& dev) {
    return std::any_of(list.begin(), list.end(), [&](const auto& c) { return c.DeviceID == dev; });
  };
  for (const auto& c : b) {
    if (!has(a, c.DeviceID)) queue_.RemoveEntriesFor(&c.DeviceID, before);
  }
  for (const auto& c : a) {
    if (has(b, c.DeviceID)) continue;
    types::Device d;
    bool found;
    {
      auto tx = store_.MustBegin(false);
      found = tx.TryGet(c.DeviceID, &d);
      // The read ends before the queue is called, so no transaction is open while the queue works.
      tx.MustRollback();
    }
    // A connection whose device does not read is skipped (never made by the store).
    if (found && d.IsPartOfSite.value_or(false)) queue_.AddNewDeviceConnection(c.DeviceID, after);
  }
  if (created) return;  // its pairs were just put first; nothing to move forward
  // Jobs store their statuses in the policy as well, and those writes arrive here too. Comparing
  // only settings and schedule keeps a job's own result from triggering another check. When both
  // changed, the pairs are moved forward once.
  if (eventsource::Equal(before->Settings, after->Settings) == false) {
    logging::Infof("Checking policy {} due to settings change", after->PolicyName());
    queue_.PrioritizeEntriesFor(nullptr, after, false, false);
  } else if (eventsource::Equal(before->IntervalSchedule, after->IntervalSchedule) == false) {
    logging::Infof("Checking policy {} due to schedule change", after->PolicyName());
    queue_.PrioritizeEntriesFor(nullptr, after, false, false);
  }
}

// An empty list means no restriction on that side, and two empty lists mean every pair. With both
// given, each combination is asked for: 2 devices and 3 policies make 6 calls. An unknown policy
// ID is skipped and the rest go on.
void Handler::PrioritizePolicyChecksFromAPI(const CheckRequest& r) {
  auto read = [&](const std::string& id) -> std::optional<types::Policy> {
    auto tx = store_.MustBegin(false);
    types::Policy p;
    auto s = tx.Get(id, &p);
    tx.MustRollback();
    if (s) return p;
    // A read failure other than an unknown ID is logged: one bad row must not end the process.
    if (!s.error().Is(eventsource::ErrNotFound)) {
      logging::Errorf("failed to read policy {} for a check request: {}", id, s.error());
    }
    return std::nullopt;
  };
  if (r.policyIDs.empty() && r.deviceIDs.empty()) {
    queue_.PrioritizeEntriesFor(nullptr, nullptr, true, true);
  } else if (r.deviceIDs.empty()) {
    for (const auto& id : r.policyIDs) {
      if (auto p = read(id)) queue_.PrioritizeEntriesFor(nullptr, &*p, true, true);
    }
  } else if (!r.policyIDs.empty()) {
    for (const auto& dev : r.deviceIDs) {
      for (const auto& id : r.policyIDs) {
        if (auto p = read(id)) queue_.PrioritizeEntriesFor(&dev, &*p, true, true);
      }
    }
  } else {
    for (const auto& dev : r.deviceIDs) queue_.PrioritizeEntriesFor(&dev, nullptr, true, true);
  }
}

}  // namespace policy
