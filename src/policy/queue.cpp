/*
 * Schedules checks of device and policy pairs and runs them as jobs on a thread pool. Pass copies
 * the waiting list, reads policies and device access without lock_, then takes the lock and hands
 * the pairs that CanRun accepts to StartJob. MarkJobAsFinished frees what the job held and queues
 * the pair again unless it was cancelled, so checking goes round in a cycle. lock_ guards the
 * queue, handlers, running jobs and last access times; wakeLock_ guards the debounce state and the
 * counters, and the two are not held together. Run drives the passes and, on stop, waits for the
 * jobs.
 */
#include "policy/queue.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "base/log/log.h"
#include "base/utils/memory.h"

namespace policy {

namespace {

bool HasConnection(const types::Policy& p, const std::string& device_id) {
  if (!p.DeviceConnections) return false;
  return std::any_of(p.DeviceConnections->begin(), p.DeviceConnections->end(),
                     [&](const auto& c) { return c.DeviceID == device_id; });
}

std::vector<types::TarnSettingsEnum> Kinds(const types::Policy& p) {
  return p.Settings ? p.Settings->ActiveSettings() : std::vector<types::TarnSettingsEnum>{};
}

void RollbackOrPanic(eventsource::Transaction& tx) {
  if (auto s = tx.Rollback(); !s) logging::Panicf("{}", s.error());
}

}  // namespace

// debounce_ and jobs_ are built from the member settings_, because the parameter has been moved
// from by then. settings_ must therefore stay declared before them.
Queue::Queue(eventsource::Handler& store, std::shared_ptr<DeviceAccessChecker> access,
             std::shared_ptr<TimeKeeper> clock, std::shared_ptr<DiduZazidozodeConfig> config,
             QueueSettings settings)
    : store_(store),
      access_(access ? std::move(access) : NewAccessChecker()),
      clock_(clock ? std::move(clock) : NewSystemTime()),
      config_(std::move(config)),
      settings_(std::move(settings)),
      debounce_(settings_.debounce),
      jobs_({.threads = settings_.jobWorkers, .name = "policy jobs"}) {}

Queue::~Queue() {
  CancelJobs();
  jobs_.Stop();  // joins; queued jobs end at once on their cancel
}

// The flag is set before the stop is requested, so a job that sees the request also finds the flag
// set. Both Run and the destructor call this; a second request changes nothing.
void Queue::CancelJobs() {
  stopping_ = true;
  stopAll_.request_stop();
}

void Queue::Register(const types::TarnSettingsEnum& kind,
                     std::shared_ptr<SettingsHandler> handler) {
  std::lock_guard lk(lock_);
  if (handlers_.count(kind)) {
    logging::Panicf("There is already a handler for the setting {} registered", kind);
  }
  handlers_[kind] = Registered{std::move(handler), 0};
}

// Call with lock_ held and keep it while using the reference, since the counter inside is shared.
// A policy with a kind nobody registered ends in a panic here.
Queue::Registered& Queue::HandlerFor(const types::TarnSettingsEnum& kind) {
  auto it = handlers_.find(kind);
  if (it == handlers_.end()) logging::Panicf("No handler found for setting {}", kind);
  return it->second;
}

bool Queue::CanAnyHandlerRun() {
  for (auto& [_, r] : handlers_) {
    if (r.threadsRunning < r.handler->Options().MaxParallelJobs) return true;
  }
  return false;
}

// A cheap test before the costly reads of a pass: a pair without a recorded access, or with one
// older than the check period, is enough to go on.
bool Queue::CanAnyDeviceRun(const timeutil::Time& now) {
  for (const auto& e : queue_) {
    auto it = lastAccess_.find(e.Key());
    if (it == lastAccess_.end() || it->second.Add(settings_.checkPeriod).Before(now)) return true;
  }
  return false;
}

std::string Queue::Category(eventsource::Transaction& tx, const std::string& device_id) {
  if (config_ && config_->IsDiduZazidozodeSerialNumber(device_id)) return "IsDiduZazidozode";
  types::Device d;
  if (auto s = tx.Get(device_id, &d); !s) {
    logging::Warnf("Failed do get device {} for resolving category: {}", device_id, s.error());
    return "";
  }
  // The comparison uses the first three characters, so a configured prefix must be exactly three
  // long to match: "7A3.1" is compared as "7A3". Shorter or absent hardware IDs end up as
  // "NoSwitch".
  if (d.HardwareID && d.HardwareID->size() > 2) {
    std::string prefix = d.HardwareID->substr(0, 3);
    for (const auto& p : settings_.hasSwitchPrefixes) {
      if (p == prefix) return "HasSwitch";
    }
  }
  return "NoSwitch";
}

// The result is kept for the whole pass, including the empty category of a device that could not
// be read, so a failing read is neither repeated nor logged again.
const std::string& Queue::CachedCategory(eventsource::Transaction& tx, PassReads& reads,
                                         const std::string& device_id) {
  auto it = reads.categories.find(device_id);
  if (it == reads.categories.end()) {
    it = reads.categories.emplace(device_id, Category(tx, device_id)).first;
  }
  return it->second;
}

// Decides on a pair while lock_ is held. The answer depends on jobs started earlier in the same
// pass: with A;P1 and A;P2 waiting, starting P1 puts A into work_, and P2 is then refused and
// stays queued.
bool Queue::CanRun(eventsource::Transaction& tx, PassReads& reads, const PassPolicy& p, bool api,
                   const std::string& device_id) {
  // 1. A pair the user cancelled waits until a user asks for it again.
  if (p.canceled.count(device_id)) return false;
  // 2. A free slot for every kind the policy carries.
  bool categories = false;
  for (const auto& kind : p.kinds) {
    auto& r = HandlerFor(kind);
    auto opts = r.handler->Options();
    std::uint32_t max = opts.MaxParallelJobs;
    if (max == 0) {
      logging::Warnf("MaxParallelJobs = {}, forcing to 1", max);
      max = 1;
    }
    // One full kind blocks the whole policy, because a job takes a slot of each of its kinds at
    // once.
    if (r.threadsRunning >= max) return false;
    categories = categories || opts.UtilizePolicyExecutionCategories;
  }
  // 3. Device access (read before the lock was taken).
  if (auto it = reads.access.find(device_id); it == reads.access.end() || !it->second) return false;
  // 4. Schedule window (UTC), unless a user asked or the policy only checks.
  auto now = clock_->UtcNow();
  // A manual policy not requested by a user only checks and changes nothing on the device, so it
  // may run outside the window.
  if (!api && !p.policy->Manual.value_or(false) && !p.inWindow) return false;
  // 5. One job per device.
  if (work_.count(device_id)) return false;
  // 6. Check period.
  if (auto it = lastAccess_.find(device_id + ";" + p.policy->ID);
      it != lastAccess_.end() && now.Before(it->second.Add(settings_.checkPeriod))) {
    // The key looked up here must be built exactly like PolicyCheck::Key, under which StartJob
    // stores the time; a different form would switch the period off.
    return false;
  }
  // 7. Execution categories.
  if (!categories) return true;
  // This reference is held while the loop may add more categories, so the map must keep references
  // valid on insertion, as the standard node-based maps do.
  const auto& mine = CachedCategory(tx, reads, device_id);
  // The running jobs must share this device's category, whether or not their own policies use
  // categories: a "NoSwitch" job holds back a "HasSwitch" device. With nothing running, the first
  // pair decides the category.
  for (const auto& [dev, _] : work_) {
    if (CachedCategory(tx, reads, dev) != mine) return false;
  }
  return true;
}

Queue::PassReads Queue::ReadForPass(eventsource::Transaction& tx,
                                    const std::vector<PolicyCheck>& entries) {
  PassReads reads;
  auto now = clock_->UtcNow();
  for (const auto& e : entries) {
    // A failed read is stored as a null entry, so a policy shared by many devices is read once
    // either way.
    if (!reads.policies.count(e.policyID)) {
      std::shared_ptr<const PassPolicy> entry;
      auto p = std::make_shared<types::Policy>();
      auto s = settings_.readPolicy ? settings_.readPolicy(tx, e.policyID, p.get())
                                    : tx.Get(e.policyID, p.get());
      if (s) {
        auto pp = std::make_shared<PassPolicy>();
        pp->kinds = Kinds(*p);
        pp->inWindow = types::ActiveAtTime(p->IntervalSchedule, now);
        if (p->DeviceConnections) {
          for (const auto& c : *p->DeviceConnections) {
            if (c.Status == types::PolicyStatus::kCanceled) pp->canceled.insert(c.DeviceID);
          }
        }
        pp->policy = std::move(p);
        entry = std::move(pp);
      }
      reads.policies.emplace(e.policyID, std::move(entry));
    }
    if (!reads.access.count(e.deviceID)) {
      auto ok = access_->IsAccessOk(tx, e.deviceID);
      // An error from the access check counts as no access; the pair then simply waits for a later
      // pass.
      reads.access.emplace(e.deviceID, ok && *ok);
    }
  }
  return reads;
}

// Returns how many entries were handed to StartJob. It does not wait for the jobs.
int Queue::Pass() {
  std::vector<PolicyCheck> entries;
  {
    std::lock_guard lk(lock_);
    if (!CanAnyHandlerRun() || !CanAnyDeviceRun(clock_->UtcNow())) return 0;
    entries.assign(queue_.begin(), queue_.end());
  }
  // Reads and decodes without the lock, so that queue updates never wait for them.
  auto tx = store_.MustBegin(false);
  auto reads = ReadForPass(tx, entries);
  std::unordered_set<std::string> read_pairs;
  for (const auto& e : entries) read_pairs.insert(e.Key());
  int started = 0;
  {
    std::lock_guard lk(lock_);
    std::deque<PolicyCheck> kept;
    // Walks the live queue rather than the copy, so entries removed during the reads stay removed
    // and a user request made meanwhile is seen in entry.api.
    for (const auto& entry : queue_) {
      // Queued since the copy: its reads are the next pass's.
      if (!read_pairs.count(entry.Key())) {
        kept.push_back(entry);
        continue;
      }
      // at() cannot miss: the pair was in the copy, and ReadForPass stores an entry for each
      // policy in it, null if unreadable.
      const auto& p = reads.policies.at(entry.policyID);
      if (!p) {
        logging::Warnf("Could not read out policy {} when starting job - Not found",
                       entry.policyID);
        // The entry is dropped, not kept: a policy that cannot be read leaves the queue until
        // something adds the pair again.
        continue;
      }
      if (CanRun(tx, reads, *p, entry.api, entry.deviceID)) {
        StartJob(entry, *p);
        ++started;
        continue;
      }
      kept.push_back(entry);
    }
    queue_ = std::move(kept);
  }
  RollbackOrPanic(tx);
  return started;
}

// Runs under lock_, from Pass. Slots, access time and work_ are recorded before the job is
// submitted, so a job that ends at once finds its records in place, and the rest of the pass
// counts it.
void Queue::StartJob(const PolicyCheck& entry, const PassPolicy& p) {
  auto kinds = p.kinds;
  for (const auto& kind : kinds) HandlerFor(kind).threadsRunning++;
  lastAccess_[entry.Key()] = clock_->UtcNow();
  auto job = std::make_shared<Job>();
  job->deviceID = entry.deviceID;
  job->policyID = entry.policyID;
  job->activeSettings = std::move(kinds);
  job->api = entry.api;
  job->policy = p.policy;
  job->id = ++nextJobID_;
  logging::Debugf("Job queue delivered a new job to run: {}", job->String());
  work_[entry.deviceID] = job;
  // Fixed at the start: a user request that arrives during a check-only run does not turn it into
  // an adjusting one. MarkJobAsFinished carries the request over to the next run.
  bool check_only = p.policy->Manual.value_or(false) && !entry.api;
  // The pool refuses only once the queue is being destroyed: nothing runs any more.
  if (!jobs_.Submit([this, job, check_only](std::stop_token) { Execute(job, check_only); })) {
    for (const auto& kind : job->activeSettings) HandlerFor(kind).threadsRunning--;
    work_.erase(entry.deviceID);
  }
}

// Gives back what StartJob took, then decides whether and where the pair waits again.
void Queue::MarkJobAsFinished(const std::shared_ptr<Job>& job, bool check_only) {
  {
    std::lock_guard lk(lock_);
    for (const auto& kind : job->activeSettings) {
      // The counter is unsigned; going below zero would wrap round and leave the kind looking
      // full.
      if (auto it = handlers_.find(kind); it != handlers_.end() && it->second.threadsRunning > 0) {
        it->second.threadsRunning--;
      }
    }
    if (auto it = work_.find(job->deviceID); it != work_.end() && it->second == job)
      work_.erase(it);
    if (job->cancel.stop_requested()) {
      logging::Debugf("Job {} was cancelled so we do not run it again", job->String());
    } else {
      // The user's request survives only if this run could not fulfil it. A manual policy being
      // checked when the request came is queued with api true and adjusts next time; a job that
      // was allowed to adjust goes back with api false.
      PolicyCheck entry{job->deviceID, job->policyID, check_only && job->api};
      if (job->runAgain) {
        // First in the queue is not enough: the access time must go too, or the check period would
        // refuse the pair.
        queue_.push_front(entry);
        lastAccess_.erase(entry.Key());
        logging::Infof("Job {} was scheduled to run immediately again", job->String());
      } else {
        queue_.push_back(entry);
        logging::Debugf("Job {} was scheduled to run later", job->String());
      }
    }
    idle_.notify_all();
  }
  WakeUp(false);
}

// Called after lock_ has been released, which keeps the two locks from nesting.
void Queue::WakeUp(bool immediate) {
  {
    std::lock_guard lk(wakeLock_);
    debounce_.Request(immediate, std::chrono::steady_clock::now());
    ++wakeUps_;
  }
  wakeCv_.notify_all();
}

std::uint64_t Queue::WakeUps() {
  std::lock_guard lk(wakeLock_);
  return wakeUps_;
}

// Counts the passes Run has finished; direct calls of Pass are not included.
std::uint64_t Queue::Passes() {
  std::lock_guard lk(wakeLock_);
  return passes_;
}

// Makes one pass at once, then further ones as the timer or the debounced requests fall due, until
// it is stopped. Returns once no job is left.
void Queue::Run(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  auto period = std::chrono::duration_cast<Clock::duration>(settings_.wakeUpPeriod);
  auto timer = Clock::now() + period;
  // Must be called without wakeLock_, which it takes itself to count the pass after the work is
  // done.
  auto pass = [this] {
    Pass();
    utils::ReturnFreedMemory();  // a pass over a large site decodes megabytes
    std::lock_guard lk(wakeLock_);
    ++passes_;
  };
  pass();
  while (!stop.stop_requested()) {
    bool due = false;
    {
      std::unique_lock lk(wakeLock_);
      auto deadline = timer;
      if (auto d = debounce_.Deadline(); d && *d < deadline) deadline = *d;
      wakeCv_.wait_until(lk, stop, deadline, [&] {
        auto d = debounce_.Deadline();
        return d && *d <= Clock::now();
      });
      if (stop.stop_requested()) break;
      auto now = Clock::now();
      // Taken before the timer is looked at, so that a request and a timer due together lead to
      // one pass.
      due = debounce_.Take(now);
      if (now >= timer) {
        // Counted from now, not from the old deadline: periods missed during a long pass are not
        // made up one after another.
        timer = now + period;
        due = true;
      }
    }
    if (due) pass();
  }
  // Shutdown: cancel every job and wait for them to end.
  CancelJobs();
  std::unique_lock lk(lock_);
  auto started = Clock::now();
  while (!work_.empty()) {
    idle_.wait_for(lk, std::chrono::seconds(1));
    // Checked after each wait of at most a second, so the panic can come slightly later than the
    // limit.
    if (!work_.empty() && Clock::now() - started > settings_.shutdownLimit) {
      logging::Panicf(
          "Policy jobs did not finish within {}s of the shutdown: {} left",
          std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count(),
          work_.size());
    }
  }
}

// One handler that reports an overlap is enough. The handlers are asked with lock_ held, so a slow
// answer holds up the queue.
bool Queue::SettingsHasOverlap(const types::TarnSettings& a, const types::TarnSettings& b) {
  std::lock_guard lk(lock_);
  for (auto& [_, r] : handlers_) {
    if (r.handler->SettingsHasOverlap(a, b)) return true;
  }
  return false;
}

// ---- updates of the waiting list ----

// Site device -> IDs of its connected policies (of one device when given), in key order of
// the policies. Each device is read once; nothing is copied per connection.
std::map<std::string, std::vector<std::string>> Queue::DevicePolicyMap(
    const std::string* device_id) {
  std::map<std::string, std::vector<std::string>> out;
  std::unordered_map<std::string, bool> in_site;
  auto tx = store_.MustBegin(false);
  auto part_of_site = [&](const std::string& id) {
    auto it = in_site.find(id);
    if (it != in_site.end()) return it->second;
    types::Device d;
    // Connections exist only for stored devices; one that does not read is skipped.
    bool yes = tx.Get(id, &d) && d.IsPartOfSite.value_or(false);
    return in_site.emplace(id, yes).first->second;
  };
  for (const auto& [_, p] : tx.MustValueMap<types::Policy>()) {
    if (!p.DeviceConnections) continue;
    for (const auto& c : *p.DeviceConnections) {
      if (device_id && c.DeviceID != *device_id) continue;
      if (part_of_site(c.DeviceID)) out[c.DeviceID].push_back(p.ID);
    }
  }
  RollbackOrPanic(tx);
  return out;
}

// Each entry goes to the front, so the order is reversed: devices A and B with policies P1 and P2
// end as B;P2, B;P1, A;P2, A;P1. It wakes nobody; Run begins with a pass anyway.
void Queue::SchedulePersistedDeviceConnections() {
  auto map = DevicePolicyMap(nullptr);
  std::lock_guard lk(lock_);
  for (const auto& [dev, policies] : map) {
    for (const auto& id : policies) {
      PolicyCheck e{dev, id, false};
      queue_.push_front(e);
      logging::Debugf("New persisted device connection {} put first in queue", e.String());
    }
  }
}

void Queue::AddNewDeviceConnection(const std::string& device_id, const types::Policy* policy) {
  std::vector<std::string> ids;
  if (policy) {
    ids.push_back(policy->ID);
  } else {
    // Read before the lock: a pass or another update never waits for it.
    auto map = DevicePolicyMap(&device_id);
    // A device outside the site has no entry in the map; the lookup then gives an empty list and
    // nothing is queued. A policy passed by the caller skips this site test.
    ids = std::move(map[device_id]);
  }
  {
    std::lock_guard lk(lock_);
    for (const auto& id : ids) {
      PolicyCheck e{device_id, id, false};
      queue_.push_front(e);
      // Without this, a pair checked shortly before would wait out the rest of its check period.
      lastAccess_.erase(e.Key());
      logging::Debugf("New device connection {} put first in queue", e.String());
    }
  }
  WakeUp(false);
}

// A null argument matches anything, so a device alone covers its policies and a policy alone its
// devices. Both null is refused, as it would empty the whole queue.
void Queue::RemoveEntriesFor(const std::string* device_id, const types::Policy* policy) {
  {
    std::lock_guard lk(lock_);
    if (!device_id && !policy) logging::Panicf("You must specify either deviceID or policy");
    auto match = [&](const std::string& dev, const std::string& pol) {
      return (!device_id || dev == *device_id) && (!policy || pol == policy->ID);
    };
    std::erase_if(queue_, [&](const PolicyCheck& e) { return match(e.deviceID, e.policyID); });
    // A running job is only asked to stop. It keeps its slots and its place in work_ until
    // MarkJobAsFinished, which then does not queue it again.
    for (auto& [dev, job] : work_) {
      if (match(dev, job->policyID)) job->cancel.request_stop();
    }
    logging::Infof("Entries was removed for ({}, {})", device_id ? *device_id : "nil",
                   policy ? policy->PolicyName() : "nil");
  }
  WakeUp(false);
}

// Works inside the caller's write transaction and leaves the commit to it. Without the change to
// pending, the first test in CanRun would keep refusing the pair the user has just asked for.
void Queue::ClearCancelStates(eventsource::Transaction& tx, const std::string& policy_id,
                              const std::string& device_id) {
  types::Policy p;
  if (!tx.Get(policy_id, &p)) {
    logging::Warnf("Could not read out policy {} when clearing cancel state - Ignored", policy_id);
    return;
  }
  auto list = p.DeviceConnections.value_or(std::vector<types::DevicePolicyConnection>{});
  for (auto& c : list) {
    if (c.DeviceID == device_id && c.Status == types::PolicyStatus::kCanceled) {
      c.Status = types::PolicyStatus::kPending;
    }
  }
  types::Policy partial;
  partial.ID = policy_id;
  // The list is written as one field, so it must hold the untouched connections as well.
  partial.DeviceConnections = std::move(list);
  tx.MustPut(partial);
}

void Queue::PrioritizeEntriesFor(const std::string* device_id, const types::Policy* policy,
                                 bool immediate, bool api) {
  // The writer lock before the queue lock, never the other way round.
  auto tx = store_.MustBegin(true);
  {
    std::lock_guard lk(lock_);
    auto match = [&](const std::string& dev, const std::string& pol) {
      return (!device_id || dev == *device_id) && (!policy || pol == policy->ID);
    };
    // A job cannot be restarted midway; it is marked, and MarkJobAsFinished puts its pair first in
    // the queue. An api mark already set is not cleared by a later request without one.
    auto mark = [&](Job& job) {
      logging::Infof("Rescheduling running job {} {}", job.deviceID, job.policyID);
      if (api) job.api = true;
      job.runAgain = true;
    };
    std::vector<std::string> moved_texts;
    if (!device_id && !policy) {
      // With neither argument given, forgetting the access times makes the waiting pairs due while
      // their order stays as it is.
      lastAccess_.clear();
      for (auto& [_, job] : work_) mark(*job);
    } else {
      std::deque<PolicyCheck> moved, rest;
      // Splits the queue and keeps the order within both parts: A;P1, B;P2, A;P3 prioritized for
      // device A becomes A;P1, A;P3, B;P2.
      for (auto& e : queue_) {
        if (!match(e.deviceID, e.policyID)) {
          rest.push_back(e);
          continue;
        }
        if (api) {
          e.api = true;
          ClearCancelStates(tx, e.policyID, e.deviceID);
        }
        moved.push_back(e);
      }
      for (auto& [dev, job] : work_) {
        if (match(dev, job->policyID)) mark(*job);
      }
      for (const auto& e : moved) {
        lastAccess_.erase(e.Key());
        moved_texts.push_back(e.String());
      }
      queue_ = std::move(moved);
      queue_.insert(queue_.end(), rest.begin(), rest.end());
    }
    logging::Infof("Policy checks was prioritized: [{}]", fmt::join(moved_texts, " "));
  }
  // Committed before the wake-up, so that the pass it asks for reads the cleared cancel states.
  tx.MustCommit();
  WakeUp(immediate);
}

// Gives a complete answer or none: an error on the way empties the result instead of returning the
// policies found so far.
std::vector<types::Policy> Queue::PoliciesWithSettingAndConnectedToDevice(
    const types::TarnSettingsEnum& kind, const std::string& device_id) {
  std::vector<types::Policy> out;
  auto tx = store_.MustBegin(false);
  auto it = tx.Iterate<types::Policy>();
  if (!it) {
    logging::Warnf("Failed to get policy iterator: {}", it.error());
    (void)tx.Rollback();
    return {};
  }
  bool failed = false;
  while (it->Next()) {
    auto p = it->Value();
    if (!p) {
      logging::Warnf("Failed to get iterator value: {}", p.error());
      failed = true;
      break;
    }
    auto kinds = Kinds(*p);
    if (HasConnection(*p, device_id) &&
        std::find(kinds.begin(), kinds.end(), kind) != kinds.end()) {
      out.push_back(std::move(*p));
    }
  }
  if (auto s = it->Err(); !s || failed) {
    logging::Warnf("Failed to iterate over policies: {}",
                   s ? std::string("decoding failed") : s.error().Message());
    out.clear();
  }
  (void)it->Close();
  (void)tx.Rollback();
  return out;
}

// Asks the handlers which kinds are concerned by the change of the device. A policy carrying two
// such kinds appears twice in the result, since the lists are joined as they are.
std::vector<types::Policy> Queue::TriggeredPolicies(const types::Device& before,
                                                    const types::Device& after) {
  std::vector<types::TarnSettingsEnum> kinds;
  {
    std::lock_guard lk(lock_);
    for (auto& [kind, r] : handlers_) {
      auto opts = r.handler->Options();
      if (opts.ExtraTriggerCondition && opts.ExtraTriggerCondition(before, after)) {
        kinds.push_back(kind);
      }
    }
  }
  // The policies are read without the lock.
  std::vector<types::Policy> out;
  for (const auto& kind : kinds) {
    auto ps = PoliciesWithSettingAndConnectedToDevice(kind, after.DeviceID);
    out.insert(out.end(), ps.begin(), ps.end());
  }
  return out;
}

// ---- views ----

std::vector<PolicyCheck> Queue::Waiting() {
  std::lock_guard lk(lock_);
  return {queue_.begin(), queue_.end()};
}

std::map<std::string, std::string> Queue::Running() {
  std::lock_guard lk(lock_);
  std::map<std::string, std::string> out;
  for (const auto& [dev, job] : work_) out[dev] = job->policyID;
  return out;
}

// A kind without a handler reads as 0 and is not added to the map.
std::uint32_t Queue::ThreadsRunning(const types::TarnSettingsEnum& kind) {
  std::lock_guard lk(lock_);
  auto it = handlers_.find(kind);
  return it == handlers_.end() ? 0 : it->second.threadsRunning;
}

std::optional<timeutil::Time> Queue::LastAccess(const std::string& device_id,
                                                const std::string& policy_id) {
  std::lock_guard lk(lock_);
  auto it = lastAccess_.find(device_id + ";" + policy_id);
  if (it == lastAccess_.end()) return std::nullopt;
  return it->second;
}

// Idle means that no job runs; pairs may still wait, since finished ones normally go back to the
// queue. Returns false if jobs remain at the timeout.
bool Queue::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lk(lock_);
  return idle_.wait_for(lk, timeout, [&] { return work_.empty(); });
}

}  // namespace policy
