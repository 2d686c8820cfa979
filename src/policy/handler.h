// The policy engine and the policy store. The engine keeps every (site device, connected
// policy) pair checked and, unless the policy is manual, adjusted, through one settings handler
// per setting kind (settings_handler.h); the store operations create, read, change and delete
// policies and the devices' and the site's memberships in them, and hold the overlap rules: a
// device is never connected to two overlapping policies and no two site-applied policies
// overlap (two settings overlap when any registered handler says so). Overlap is also checked
// when a policy's settings change.
//
//   policy::Handler engine(store, {.config = cfg});
//   engine.RegisterHandler(ssh_handler, types::TarnSettings{.SSH = true});   // before Start
//   engine.Start();
//
// The engine learns of changes only through the store's Device and Policy change events and
// through CheckPolicies; it never looks other components up.
//
// Thread safety: every operation may be called from any thread. RegisterHandler must come
// before Start (after it the process ends). Store operations that take a transaction run in
// the caller's; the others open their own. Lock order: a write transaction is always begun
// before the engine's queue lock is taken. CheckPolicies blocks until the engine's event
// routine takes the request (so it must not be called from a settings handler's trigger).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/errors/errors.h"
#include "eventsource/eventsource.h"
#include "eventsource/follow.h"
#include "policy/queue.h"
#include "policy/settings_handler.h"
#include "types/policy.h"

namespace policy {

// A hidden system policy was named to an operation that users reach.
inline const errors::Sentinel ErrHiddenPolicy{"hidden system policy"};

struct Options {
  std::shared_ptr<DeviceAccessChecker> accessChecker;  // default: NewAccessChecker()
  std::shared_ptr<TimeKeeper> clock;                   // default: the system clock
  std::shared_ptr<DiduZazidozodeConfig> config;
  std::string deploymentMode = "revozoro";  // "devicehost": 5 min default check period
  // The "HasSwitch" hardware-ID prefixes; empty: TARN_SC_POLICY_HAS_SWITCH_PREFIXES.
  std::vector<std::string> hasSwitchPrefixes;
};

// A comma-separated list of hardware-ID prefixes ("7A1,7B2"): blanks around an entry are
// dropped; an entry that is not three upper-case hexadecimal characters could never match and
// is left out with a warning.
std::vector<std::string> ParseHardwareIDPrefixes(std::string_view text);

class Handler {
 public:
  // Reads TARN_SC_POLICY_WAKE_UP_TIME (default 10s) and TARN_SC_POLICY_CHECK_TIME (default
  // 30m, 5m in "devicehost" mode); a value that is no duration ends the process. Nothing runs.
  Handler(eventsource::Handler& store, Options options);
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Registers the handler for every kind set in the template (values do not matter). Ends
  // the process after Start or when a kind already has a handler.
  void RegisterHandler(std::shared_ptr<SettingsHandler> handler, const types::TarnSettings& tmpl);
  // Once: subscribes to the Device and Policy events, queues every stored site pair, starts
  // the job loop and the event routine. Later calls do nothing.
  void Start();
  // Cancels the engine, every running job, and waits for them.
  void Stop();
  // Stop's first half: asks the loops and jobs to end and returns at once. The event routine
  // ends after the event in hand; the events behind it are left to the next start, which
  // reads every pair from the store again.
  void RequestStop();

  // ---- store operations ----
  // The ID must be empty (else the process ends); connections start empty.
  std::string Create(types::Policy p);
  std::string CreateTx(eventsource::Transaction& tx, types::Policy p);
  std::optional<types::Policy> Get(const std::string& id);
  std::optional<types::Policy> GetTx(eventsource::Transaction& tx, const std::string& id);
  // With settings: an empty RootPassword keeps the stored one, the new settings must not
  // overlap any policy a connected device is in (nor, when site-applied, any other site
  // policy), and every connection becomes Pending. UpdateTx is the users' form (it
  // runs in the caller's transaction and, like Update, also changes a hidden policy).
  errors::Status Update(const types::Policy& p);
  errors::Status UpdateTx(eventsource::Transaction& tx, const types::Policy& p);
  errors::Status Remove(const std::string& id);  // refuses hidden policies
  errors::Result<types::Policy> MarkAsSiteApplied(const std::string& id);  // refuses hidden
  errors::Status RemoveSiteApplied(const std::string& id);                 // refuses hidden
  // The whole connection list afterwards; nothing put on an error.
  errors::Result<std::vector<types::DevicePolicyConnection>> AddDeviceConnections(
      eventsource::Transaction& tx, const std::string& policy_id,
      const std::vector<std::string>& device_ids, bool ignore_is_supported);
  errors::Status RemoveDeviceConnection(const std::string& policy_id,
                                        const std::vector<std::string>& device_ids);
  // All or nothing; refuses hidden policies.
  errors::Status SetDeviceConnections(const std::vector<std::string>& leave,
                                      const std::vector<std::string>& join,
                                      const std::vector<std::string>& device_ids);
  // Cancels the devices' connections that are not Applying, on the policy as stored now.
  void CancelPolicies(const types::Policy& p, const std::vector<std::string>& device_ids);
  // Hands the request to the event routine (blocks until taken, or until Stop).
  void CheckPolicies(const std::vector<std::string>& policy_ids,
                     const std::vector<std::string>& device_ids);
  std::vector<std::pair<types::Policy, types::DevicePolicyConnection>> GetPoliciesForDevice(
      const std::string& device_id, bool include_hidden);
  std::vector<types::Policy> All(const std::optional<std::string>& id,
                                 const std::vector<std::string>& tags);
  std::vector<types::Policy> AllPolicies() { return All(std::nullopt, {}); }
  // Every policy in key order, with its connections, shared by the readers of one store
  // generation (copy what you hand on).
  std::shared_ptr<const std::vector<types::Policy>> SharedAllPolicies();
  std::vector<types::Policy> AllSiteApplied();
  bool KVXCompatible();

  // ---- device inventory hooks (in the caller's write transaction) ----
  void CopySitePoliciesToDevice(const std::string& device_id, eventsource::Transaction& tx);
  void RemovePoliciesFromDevices(const std::vector<std::string>& device_ids,
                                 eventsource::Transaction& tx);

  Queue& queue() { return queue_; }
  // Device changes the engine has handled so far.
  std::uint64_t DeviceEventsHandled();
  // Events received and not yet taken by the event routine (tests).
  std::size_t EventsWaiting();
  std::chrono::nanoseconds WakeUpPeriod() const { return wakeUpPeriod_; }
  std::chrono::nanoseconds CheckPeriod() const { return checkPeriod_; }

 private:
  struct CheckRequest {
    std::vector<std::string> policyIDs;
    std::vector<std::string> deviceIDs;
  };
  using Item = std::variant<eventsource::Event, CheckRequest>;

  void EventRoutine(std::stop_token stop);
  void OnDeviceEvent(const eventsource::Event& e);
  void OnPolicyEvent(const eventsource::Event& e);
  void PrioritizePolicyChecksFromAPI(const CheckRequest& r);
  void Enqueue(Item item);
  bool HasDevicePolicyOverlap(eventsource::Transaction& tx, const types::Policy& p,
                              const std::string& device_id);
  bool HasOverlapWithExistingSitePolicy(eventsource::Transaction& tx, const types::Policy& p);

  eventsource::Handler& store_;
  eventsource::SnapshotCache<std::vector<types::Policy>> allPolicies_{{typeid(types::Policy)}};
  std::shared_ptr<TimeKeeper> clock_;
  std::chrono::nanoseconds wakeUpPeriod_;
  std::chrono::nanoseconds checkPeriod_;
  Queue queue_;

  std::mutex stateLock_;
  bool started_ = false;

  // The event routine's inbox: store events and check requests, in arrival order.
  std::mutex inboxLock_;
  std::condition_variable_any inboxCv_;
  std::deque<Item> inbox_;
  std::uint64_t taken_ = 0;     // items the routine has taken
  std::uint64_t enqueued_ = 0;  // items ever queued
  std::uint64_t devicesHandled_ = 0;
  bool stopped_ = false;

  eventsource::Follower deviceFollower_;
  eventsource::Follower policyFollower_;
  std::jthread eventThread_;
  std::jthread jobThread_;
};

}  // namespace policy
