// The policy check queue: the (device, policy) pairs waiting for their next check, in order,
// the running jobs (at most one per device), a running count per setting kind and the start
// time of each pair's last job. A scheduling pass walks the waiting pairs in order and starts
// a job for each pair that may run now (CanRun gives the rules in the order they are tested).
//
// Thread safety: every member is guarded by one mutex (the queue lock). Lock order: a write
// transaction of the entity store (the database's writer lock) is always begun before the
// queue lock is taken, never after; a pass takes the lock and then opens only a read
// transaction. Wake-up requests are made after the lock is released. Settings handlers'
// ExecuteCheck/ExecuteAdjust run in the job threads without the lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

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
    std::stop_source cancel;
    bool runAgain = false;
    bool api = false;
    std::uint64_t id = 0;
    std::string String() const { return "(" + deviceID + ", " + policyID + ")"; }
  };

  bool CanRun(eventsource::Transaction& tx, const types::Policy& p, bool api,
              const std::string& device_id);
  Registered& HandlerFor(const types::TarnSettingsEnum& kind);
  std::string Category(eventsource::Transaction& tx, const std::string& device_id);
  void StartJob(const PolicyCheck& entry, const types::Policy& p);
  void Execute(std::shared_ptr<Job> job, bool check_only);
  void MarkJobAsFinished(const std::shared_ptr<Job>& job, bool check_only);
  bool UpdatePolicyStatus(const std::string& policy_id, const std::string& device_id,
                          types::PolicyStatus status,
                          const std::vector<types::DetailedPolicyStatus>& details);
  bool CanAnyHandlerRun();
  bool CanAnyDeviceRun(const timeutil::Time& now);
  std::map<std::string, std::vector<types::Policy>> DevicePolicyMap();
  void ClearCancelStates(eventsource::Transaction& tx, const std::string& policy_id,
                         const std::string& device_id);
  void ReapFinished();

  eventsource::Handler& store_;
  std::shared_ptr<DeviceAccessChecker> access_;
  std::shared_ptr<TimeKeeper> clock_;
  std::shared_ptr<DiduZazidozodeConfig> config_;
  QueueSettings settings_;

  std::mutex lock_;
  std::condition_variable idle_;
  std::deque<PolicyCheck> queue_;
  std::map<std::string, std::shared_ptr<Job>> work_;
  std::map<types::TarnSettingsEnum, Registered> handlers_;
  std::map<std::string, timeutil::Time> lastAccess_;
  std::uint64_t nextJobID_ = 0;
  // Job threads; finished ones are joined by the next pass or the shutdown.
  std::map<std::uint64_t, std::jthread> threads_;
  std::vector<std::uint64_t> finished_;

  std::mutex wakeLock_;
  std::condition_variable_any wakeCv_;
  Debouncer debounce_;
  std::uint64_t wakeUps_ = 0;
  std::uint64_t passes_ = 0;
};

}  // namespace policy
