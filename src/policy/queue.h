// The policy check queue: the (device, policy) pairs waiting for their next check, in order,
// the running jobs (at most one per device), a running count per setting kind and the start
// time of each pair's last job. A scheduling pass walks the waiting pairs in order and starts
// a job for each pair that may run now (CanRun gives the rules in the order they are tested).
//
// A pass costs one read of each waiting policy and of each waiting device, whatever the number
// of pairs: it copies the waiting list under the lock, reads and decodes outside it, and then
// decides and starts the jobs under the lock from what it read. Pairs queued meanwhile wait for
// the next pass. Jobs run on a bounded worker pool and get the policy as the pass read it.
//
// Thread safety: every member is guarded by one mutex (the queue lock). Lock order: a write
// transaction of the entity store (the database's writer lock) is always begun before the
// queue lock is taken, never after; a pass opens only a read transaction. Store reads are
// made outside the lock where they can be. Wake-up requests are made after the lock is
// released. Settings handlers' ExecuteCheck/ExecuteAdjust run on the pool without the lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/utils/pool.h"
#include "eventsource/eventsource.h"
#include "policy/settings_handler.h"
#include "types/policy.h"

namespace policy {

// The pending wake-ups of the job loop: an immediate request is due at once, a burst of
// non-immediate ones folds into one, a fixed delay after the last of them. Plain value; the
// caller holds the lock.
class Debouncer {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  explicit Debouncer(std::chrono::nanoseconds delay) : delay_(delay) {}
  void Request(bool immediate, TimePoint now) {
    if (immediate) {
      immediate_ = true;
    } else {
      pending_ = true;
      deadline_ = now + delay_;
    }
  }
  // True once (and consumes it) when a wake-up is due at now.
  bool Take(TimePoint now) {
    if (immediate_) {
      immediate_ = false;
      return true;
    }
    if (pending_ && deadline_ <= now) {
      pending_ = false;
      return true;
    }
    return false;
  }
  std::optional<TimePoint> Deadline() const {
    if (immediate_) return TimePoint::min();
    if (pending_) return deadline_;
    return std::nullopt;
  }

 private:
  std::chrono::nanoseconds delay_;
  bool immediate_ = false;
  bool pending_ = false;
  TimePoint deadline_{};
};

struct QueueSettings {
  std::chrono::nanoseconds wakeUpPeriod = std::chrono::seconds(10);
  std::chrono::nanoseconds checkPeriod = std::chrono::minutes(30);
  std::chrono::nanoseconds debounce = std::chrono::seconds(3);
  // Hardware-ID prefixes (three upper-case hexadecimal characters) of the "HasSwitch" devices.
  std::vector<std::string> hasSwitchPrefixes;
  // Jobs still running this long after the shutdown's cancel end the process.
  std::chrono::nanoseconds shutdownLimit = std::chrono::seconds(900);
  // Worker threads of the jobs (TARN_SC_POLICY_JOB_WORKERS); jobs beyond wait for a worker.
  std::size_t jobWorkers = 16;
  // How a pass reads a policy; empty: from the transaction (a seam for tests).
  std::function<errors::Status(eventsource::Transaction&, const std::string& id, types::Policy*)>
      readPolicy;
};

// One waiting entry; api: asked for by a user (schedule window ignored, manual adjusted).
struct PolicyCheck {
  std::string deviceID;
  std::string policyID;
  bool api = false;
  std::string Key() const { return deviceID + ";" + policyID; }
  std::string String() const { return "(" + deviceID + ", " + policyID + ")"; }
};

class Queue {
 public:
  Queue(eventsource::Handler& store, std::shared_ptr<DeviceAccessChecker> access,
        std::shared_ptr<TimeKeeper> clock, std::shared_ptr<DiduZazidozodeConfig> config,
        QueueSettings settings);
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Ends the process when the kind already has a handler.
  void Register(const types::TarnSettingsEnum& kind, std::shared_ptr<SettingsHandler> handler);

  // One scheduling pass; the number of jobs it started.
  int Pass();
  // Passes at every wake-up and at least once per wake-up period until stop; then cancels
  // every running job and waits for them (the process ends when they outlast the limit).
  void Run(std::stop_token stop);
  void WakeUp(bool immediate);
  // The stop's cancel of every running job, at once: a job then stores no outcome of its own,
  // and the next start checks its pair again.
  void CancelJobs();

  // True at the first registered kind whose handler says the two settings overlap.
  bool SettingsHasOverlap(const types::TarnSettings& a, const types::TarnSettings& b);

  // ---- updates of the waiting list ----
  void SchedulePersistedDeviceConnections();
  // With a policy: the pair (put first, due at once); without: every site pair of the device.
  void AddNewDeviceConnection(const std::string& device_id, const types::Policy* policy);
  // Drops waiting entries and cancels running jobs; at least one argument.
  void RemoveEntriesFor(const std::string* device_id, const types::Policy* policy);
  // Moves matching entries to the front, due at once; marks matching running jobs to run again.
  void PrioritizeEntriesFor(const std::string* device_id, const types::Policy* policy,
                            bool immediate, bool api);
  std::vector<types::Policy> PoliciesWithSettingAndConnectedToDevice(
      const types::TarnSettingsEnum& kind, const std::string& device_id);
  // The extra trigger conditions of every kind, evaluated under the lock: the policies to
  // re-check for the device (one entry per triggering kind).
  std::vector<types::Policy> TriggeredPolicies(const types::Device& before,
                                               const types::Device& after);

  // ---- views (log lines, tests) ----
  std::vector<PolicyCheck> Waiting();
  // Device ID -> policy ID of the running jobs.
  std::map<std::string, std::string> Running();
  std::uint32_t ThreadsRunning(const types::TarnSettingsEnum& kind);
  std::optional<timeutil::Time> LastAccess(const std::string& device_id,
                                           const std::string& policy_id);
  // Waits until no job runs; false on time-out.
  bool WaitIdle(std::chrono::milliseconds timeout);
  std::uint64_t WakeUps();
  // Passes the job loop has made so far.
  std::uint64_t Passes();

  // The detailed status text of AppliedWithError, joined and cut to 100 bytes at a character
  // boundary.
  static std::string StatusText(const std::vector<types::DetailedPolicyStatus>& details);

 private:
  struct Registered {
    std::shared_ptr<SettingsHandler> handler;
    std::uint32_t threadsRunning = 0;
  };
  struct Job {
    std::string deviceID;
    std::string policyID;
    std::vector<types::TarnSettingsEnum> activeSettings;
    std::shared_ptr<const types::Policy> policy;  // as the pass read it
    std::stop_source cancel;
    bool runAgain = false;
    bool api = false;
    std::uint64_t id = 0;
    std::string String() const { return "(" + deviceID + ", " + policyID + ")"; }
  };

  // What a pass reads of one waiting policy, outside the lock.
  struct PassPolicy {
    std::shared_ptr<const types::Policy> policy;
    std::vector<types::TarnSettingsEnum> kinds;
    std::unordered_set<std::string> canceled;  // devices whose connection is Canceled
    bool inWindow = false;                     // the schedule window is open now
  };
  struct PassReads {
    std::unordered_map<std::string, std::shared_ptr<const PassPolicy>> policies;  // null: unread
    std::unordered_map<std::string, bool> access;
    std::unordered_map<std::string, std::string> categories;
  };
  PassReads ReadForPass(eventsource::Transaction& tx, const std::vector<PolicyCheck>& entries);
  bool CanRun(eventsource::Transaction& tx, PassReads& reads, const PassPolicy& p, bool api,
              const std::string& device_id);
  Registered& HandlerFor(const types::TarnSettingsEnum& kind);
  std::string Category(eventsource::Transaction& tx, const std::string& device_id);
  const std::string& CachedCategory(eventsource::Transaction& tx, PassReads& reads,
                                    const std::string& device_id);
  void StartJob(const PolicyCheck& entry, const PassPolicy& p);
  void Execute(std::shared_ptr<Job> job, bool check_only);
  void MarkJobAsFinished(const std::shared_ptr<Job>& job, bool check_only);
  bool UpdatePolicyStatus(const std::string& policy_id, const std::string& device_id,
                          types::PolicyStatus status,
                          const std::vector<types::DetailedPolicyStatus>& details);
  bool CanAnyHandlerRun();
  bool CanAnyDeviceRun(const timeutil::Time& now);
  std::map<std::string, std::vector<std::string>> DevicePolicyMap(const std::string* device_id);
  void ClearCancelStates(eventsource::Transaction& tx, const std::string& policy_id,
                         const std::string& device_id);

  eventsource::Handler& store_;
  std::shared_ptr<DeviceAccessChecker> access_;
  std::shared_ptr<TimeKeeper> clock_;
  std::shared_ptr<DiduZazidozodeConfig> config_;
  QueueSettings settings_;

  std::mutex lock_;
  std::condition_variable idle_;
  std::deque<PolicyCheck> queue_;
  std::map<std::string, std::shared_ptr<Job>> work_;
  // The engine is stopping: jobs it cancels leave their pair's status for the next start.
  std::atomic<bool> stopping_{false};
  // Requested with stopping_: every job's cancel follows it. Without the queue's lock, which an
  // event in hand may hold while a handler's trigger runs.
  std::stop_source stopAll_;
  std::map<types::TarnSettingsEnum, Registered> handlers_;
  std::map<std::string, timeutil::Time> lastAccess_;
  std::uint64_t nextJobID_ = 0;

  std::mutex wakeLock_;
  std::condition_variable_any wakeCv_;
  Debouncer debounce_;
  std::uint64_t wakeUps_ = 0;
  std::uint64_t passes_ = 0;

  // Last member: stopped and joined before anything its jobs use goes.
  utils::WorkerPool jobs_;
};

}  // namespace policy
