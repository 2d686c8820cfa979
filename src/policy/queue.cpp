#include "policy/queue.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "pkg/log/log.h"

namespace policy {

namespace {

bool HasConnectionWithStatus(const types::Policy& p, const std::string& device_id,
                             types::PolicyStatus status) {
  if (!p.DeviceConnections) return false;
  return std::any_of(p.DeviceConnections->begin(), p.DeviceConnections->end(),
                     [&](const auto& c) { return c.DeviceID == device_id && c.Status == status; });
}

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

Queue::Queue(eventsource::Handler& store, std::shared_ptr<DeviceAccessChecker> access,
             std::shared_ptr<TimeKeeper> clock, std::shared_ptr<DiduZazidozodeConfig> config,
             QueueSettings settings)
    : store_(store),
      access_(access ? std::move(access) : NewAccessChecker()),
      clock_(clock ? std::move(clock) : NewSystemTime()),
      config_(std::move(config)),
      settings_(std::move(settings)),
      debounce_(settings_.debounce) {}

Queue::~Queue() {
  std::map<std::uint64_t, std::jthread> threads;
  {
    std::lock_guard lk(lock_);
    for (auto& [_, job] : work_) job->cancel.request_stop();
    threads = std::move(threads_);
  }
  threads.clear();  // joins
}

void Queue::Register(const types::TarnSettingsEnum& kind,
                     std::shared_ptr<SettingsHandler> handler) {
  std::lock_guard lk(lock_);
  if (handlers_.count(kind)) {
    logging::Panicf("There is already a handler for the setting {} registered", kind);
  }
  handlers_[kind] = Registered{std::move(handler), 0};
}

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
  if (d.HardwareID && d.HardwareID->size() > 2) {
    std::string prefix = d.HardwareID->substr(0, 3);
    for (const auto& p : settings_.hasSwitchPrefixes) {
      if (p == prefix) return "HasSwitch";
    }
  }
  return "NoSwitch";
}

bool Queue::CanRun(eventsource::Transaction& tx, const types::Policy& p, bool api,
                   const std::string& device_id) {
  // 1. A pair the user cancelled waits until a user asks for it again.
  if (HasConnectionWithStatus(p, device_id, types::PolicyStatus::kCanceled)) return false;
  // 2. A free slot for every kind the policy carries.
  bool categories = false;
  for (const auto& kind : Kinds(p)) {
    auto& r = HandlerFor(kind);
    auto opts = r.handler->Options();
    std::uint32_t max = opts.MaxParallelJobs;
    if (max == 0) {
      logging::Warnf("MaxParallelJobs = {}, forcing to 1", max);
      max = 1;
    }
    if (r.threadsRunning >= max) return false;
    categories = categories || opts.UtilizePolicyExecutionCategories;
  }
  // 3. Device access.
  auto ok = access_->IsAccessOk(tx, device_id);
  if (!ok || !*ok) return false;
  // 4. Schedule window (UTC), unless a user asked or the policy only checks.
  auto now = clock_->UtcNow();
  if (!api && !p.Manual.value_or(false) && !types::ActiveAtTime(p.IntervalSchedule, now)) {
    return false;
  }
  // 5. One job per device.
  if (work_.count(device_id)) return false;
  // 6. Check period.
  if (auto it = lastAccess_.find(device_id + ";" + p.ID);
      it != lastAccess_.end() && now.Before(it->second.Add(settings_.checkPeriod))) {
    return false;
  }
  // 7. Execution categories.
  if (!categories) return true;
  auto mine = Category(tx, device_id);
  for (const auto& [dev, _] : work_) {
    if (Category(tx, dev) != mine) return false;
  }
  return true;
}

int Queue::Pass() {
  ReapFinished();
  std::lock_guard lk(lock_);
  if (!CanAnyHandlerRun() || !CanAnyDeviceRun(clock_->UtcNow())) return 0;
  auto tx = store_.MustBegin(false);
  std::deque<PolicyCheck> kept;
  int started = 0;
  for (const auto& entry : queue_) {
    types::Policy p;
    if (auto s = tx.Get(entry.policyID, &p); !s) {
      logging::Warnf("Could not read out policy {} when starting job - Not found", entry.policyID);
      continue;
    }
    if (CanRun(tx, p, entry.api, entry.deviceID)) {
      StartJob(entry, p);
      ++started;
      continue;
    }
    kept.push_back(entry);
  }
  RollbackOrPanic(tx);
  queue_ = std::move(kept);
  return started;
}

void Queue::StartJob(const PolicyCheck& entry, const types::Policy& p) {
  auto kinds = Kinds(p);
  for (const auto& kind : kinds) HandlerFor(kind).threadsRunning++;
  lastAccess_[entry.Key()] = clock_->UtcNow();
  auto job = std::make_shared<Job>();
  job->deviceID = entry.deviceID;
  job->policyID = entry.policyID;
  job->activeSettings = std::move(kinds);
  job->api = entry.api;
  job->id = ++nextJobID_;
  logging::Debugf("Job queue delivered a new job to run: {}", job->String());
  work_[entry.deviceID] = job;
  bool check_only = p.Manual.value_or(false) && !entry.api;
  threads_.emplace(job->id, std::jthread([this, job, check_only] { Execute(job, check_only); }));
}

void Queue::MarkJobAsFinished(const std::shared_ptr<Job>& job, bool check_only) {
  {
    std::lock_guard lk(lock_);
    for (const auto& kind : job->activeSettings) {
      if (auto it = handlers_.find(kind); it != handlers_.end() && it->second.threadsRunning > 0) {
        it->second.threadsRunning--;
      }
    }
    if (auto it = work_.find(job->deviceID); it != work_.end() && it->second == job)
      work_.erase(it);
    if (job->cancel.stop_requested()) {
      logging::Debugf("Job {} was cancelled so we do not run it again", job->String());
    } else {
      PolicyCheck entry{job->deviceID, job->policyID, check_only && job->api};
      if (job->runAgain) {
        queue_.push_front(entry);
        lastAccess_.erase(entry.Key());
        logging::Infof("Job {} was scheduled to run immediately again", job->String());
      } else {
        queue_.push_back(entry);
        logging::Debugf("Job {} was scheduled to run later", job->String());
      }
    }
    finished_.push_back(job->id);
    idle_.notify_all();
  }
  WakeUp(false);
}

void Queue::ReapFinished() {
  std::vector<std::jthread> done;
  {
    std::lock_guard lk(lock_);
    for (auto id : finished_) {
      if (auto it = threads_.find(id); it != threads_.end()) {
        done.push_back(std::move(it->second));
        threads_.erase(it);
      }
    }
    finished_.clear();
  }
  done.clear();  // joins outside the lock: the threads are past their last use of it
}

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

std::uint64_t Queue::Passes() {
  std::lock_guard lk(wakeLock_);
  return passes_;
}

void Queue::Run(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  auto period = std::chrono::duration_cast<Clock::duration>(settings_.wakeUpPeriod);
  auto timer = Clock::now() + period;
  auto pass = [this] {
    Pass();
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
      due = debounce_.Take(now);
      if (now >= timer) {
        timer = now + period;
        due = true;
      }
    }
    if (due) pass();
  }
  // Shutdown: cancel every job and wait for them to end.
  std::unique_lock lk(lock_);
  for (auto& [_, job] : work_) job->cancel.request_stop();
  auto started = Clock::now();
  while (!work_.empty()) {
    idle_.wait_for(lk, std::chrono::seconds(1));
    if (!work_.empty() && Clock::now() - started > settings_.shutdownLimit) {
      logging::Panicf(
          "Policy jobs did not finish within {}s of the shutdown: {} left",
          std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count(),
          work_.size());
    }
  }
  lk.unlock();
  ReapFinished();
}

bool Queue::SettingsHasOverlap(const types::TarnSettings& a, const types::TarnSettings& b) {
  std::lock_guard lk(lock_);
  for (auto& [_, r] : handlers_) {
    if (r.handler->SettingsHasOverlap(a, b)) return true;
  }
  return false;
}

// ---- updates of the waiting list ----

std::map<std::string, std::vector<types::Policy>> Queue::DevicePolicyMap() {
  std::map<std::string, std::vector<types::Policy>> out;
  auto tx = store_.MustBegin(false);
  for (auto& [_, p] : tx.MustValueMap<types::Policy>()) {
    if (!p.DeviceConnections) continue;
    for (const auto& c : *p.DeviceConnections) {
      types::Device d;
      // Connections exist only for stored devices; one that does not read is skipped.
      if (!tx.Get(c.DeviceID, &d)) continue;
      if (d.IsPartOfSite.value_or(false)) out[c.DeviceID].push_back(p);
    }
  }
  RollbackOrPanic(tx);
  return out;
}

void Queue::SchedulePersistedDeviceConnections() {
  std::lock_guard lk(lock_);
  for (const auto& [dev, policies] : DevicePolicyMap()) {
    for (const auto& p : policies) {
      PolicyCheck e{dev, p.ID, false};
      queue_.push_front(e);
      logging::Debugf("New persisted device connection {} put first in queue", e.String());
    }
  }
}

void Queue::AddNewDeviceConnection(const std::string& device_id, const types::Policy* policy) {
  {
    std::lock_guard lk(lock_);
    if (policy) {
      PolicyCheck e{device_id, policy->ID, false};
      queue_.push_front(e);
      lastAccess_.erase(e.Key());
      logging::Debugf("New device connection {} put first in queue", e.String());
    } else {
      auto map = DevicePolicyMap();
      for (const auto& p : map[device_id]) {
        PolicyCheck e{device_id, p.ID, false};
        queue_.push_front(e);
        lastAccess_.erase(e.Key());
        logging::Debugf("New device connection {} put first in queue", e.String());
      }
    }
  }
  WakeUp(false);
}

void Queue::RemoveEntriesFor(const std::string* device_id, const types::Policy* policy) {
  {
    std::lock_guard lk(lock_);
    if (!device_id && !policy) logging::Panicf("You must specify either deviceID or policy");
    auto match = [&](const std::string& dev, const std::string& pol) {
      return (!device_id || dev == *device_id) && (!policy || pol == policy->ID);
    };
    std::erase_if(queue_, [&](const PolicyCheck& e) { return match(e.deviceID, e.policyID); });
    for (auto& [dev, job] : work_) {
      if (match(dev, job->policyID)) job->cancel.request_stop();
    }
    logging::Infof("Entries was removed for ({}, {})", device_id ? *device_id : "nil",
                   policy ? policy->PolicyName() : "nil");
  }
  WakeUp(false);
}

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
    auto mark = [&](Job& job) {
      logging::Infof("Rescheduling running job {} {}", job.deviceID, job.policyID);
      if (api) job.api = true;
      job.runAgain = true;
    };
    std::vector<std::string> moved_texts;
    if (!device_id && !policy) {
      lastAccess_.clear();
      for (auto& [_, job] : work_) mark(*job);
    } else {
      std::deque<PolicyCheck> moved, rest;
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
  tx.MustCommit();
  WakeUp(immediate);
}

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

std::vector<types::Policy> Queue::TriggeredPolicies(const types::Device& before,
                                                    const types::Device& after) {
  std::vector<types::Policy> out;
  std::lock_guard lk(lock_);
  for (auto& [kind, r] : handlers_) {
    auto opts = r.handler->Options();
    if (opts.ExtraTriggerCondition && opts.ExtraTriggerCondition(before, after)) {
      auto ps = PoliciesWithSettingAndConnectedToDevice(kind, after.DeviceID);
      out.insert(out.end(), ps.begin(), ps.end());
    }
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

bool Queue::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lk(lock_);
  return idle_.wait_for(lk, timeout, [&] { return work_.empty(); });
}

}  // namespace policy
