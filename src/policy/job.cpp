// One job: check every kind of the policy on the device, adjust what differs unless the job
// only checks, and record the outcome as the status of the device's connection.
#include <fmt/format.h>

#include "base/log/log.h"
#include "policy/queue.h"

namespace policy {

namespace {

using types::DetailedSettingStatus;
using types::PolicyStatus;

// An unsupported setting counts as satisfied, since no adjusting could change it. A value outside
// the enum is logged and treated as not satisfied.
bool Satisfied(DeviceCheckStatus s) {
  switch (s) {
    case DeviceCheckStatus::kDeviceSettingMatch:
    case DeviceCheckStatus::kDeviceSettingDeviceNotSupported:
      return true;
    case DeviceCheckStatus::kDeviceSettingMismatchAdjust:
    case DeviceCheckStatus::kDeviceSettingMismatchNoAdjust:
    case DeviceCheckStatus::kDeviceSettingCheckFailed:
    case DeviceCheckStatus::kDeviceSettingDeviceNotAvailable:
      return false;
  }
  logging::Errorf("Unknown device check status: {}", static_cast<std::int64_t>(s));
  return false;
}

// status and text describe the setting for the user; failure alone decides between Applied and
// AppliedWithError. They are separate because an unsupported setting is no success and yet no
// failure.
struct Detail {
  DetailedSettingStatus status = DetailedSettingStatus::kSuccess;
  std::string text;
  bool failure = false;
};

// A mismatch that can be adjusted is judged by its adjust result, every other check status by the
// check itself.
Detail DetailFor(const CheckResult& check, const std::optional<AdjustResult>& adjust) {
  switch (check.Status) {
    case DeviceCheckStatus::kDeviceSettingMatch:
      return {};
    case DeviceCheckStatus::kDeviceSettingMismatchAdjust:
      if (!adjust) return {DetailedSettingStatus::kSuccess, "", true};
      switch (adjust->Status) {
        case DeviceAdjustStatus::kDeviceAdjustSuccess:
          return {};
        case DeviceAdjustStatus::kDeviceAdjustFailed:
          return {DetailedSettingStatus::kDeviceInternalError, adjust->Error, true};
        case DeviceAdjustStatus::kDeviceAdjustDeviceNotAvailable:
          return {DetailedSettingStatus::kDeviceNotAvailable, adjust->Error, true};
      }
      return {DetailedSettingStatus::kSuccess, "", true};
    case DeviceCheckStatus::kDeviceSettingMismatchNoAdjust:
    case DeviceCheckStatus::kDeviceSettingCheckFailed:
      return {DetailedSettingStatus::kDeviceInternalError, check.Error, true};
    case DeviceCheckStatus::kDeviceSettingDeviceNotSupported:
      // Not a failure: a job with one unsupported kind and one successful adjust still ends as
      // Applied.
      return {DetailedSettingStatus::kDeviceNotSupported, check.Error, false};
    case DeviceCheckStatus::kDeviceSettingDeviceNotAvailable:
      return {DetailedSettingStatus::kDeviceNotAvailable, check.Error, true};
  }
  return {DetailedSettingStatus::kSuccess, "", true};
}

}  // namespace

// Each problem adds a piece that begins with a comma and a blank, and the first two bytes are cut
// at the end. Kinds A and B give "A: timeout, B: device not available". Successful settings add
// nothing.
std::string Queue::StatusText(const std::vector<types::DetailedPolicyStatus>& details) {
  std::string joined;
  for (const auto& d : details) {
    switch (d.Status) {
      case DetailedSettingStatus::kDeviceInternalError:
        joined += fmt::format(", {}: {}", d.Setting, d.StatusText);
        break;
      case DetailedSettingStatus::kDeviceNotAvailable:
        joined += fmt::format(", {}: device not available", d.Setting);
        break;
      case DetailedSettingStatus::kDeviceNotSupported:
        joined += fmt::format(", {}: device not supported", d.Setting);
        break;
      case DetailedSettingStatus::kSuccess:
        break;
    }
  }
  // 102 is the leading separator plus 100 bytes, so a text of up to 100 bytes is returned whole.
  // At 101 it becomes 97 bytes and three dots, again 100. If the cut falls inside a two-byte
  // character, 96 bytes are kept.
  if (joined.size() > 102) {
    // 97 bytes after the leading ", ", less any part of a character cut in two.
    std::size_t end = 2 + 97;
    while (end > 2 && (static_cast<unsigned char>(joined[end]) & 0xC0) == 0x80) --end;
    return joined.substr(2, end - 2) + "...";
  }
  if (joined.size() >= 3) return joined.substr(2);
  return "";
}

// Checks every kind first and adjusts only afterwards. The stored status becomes Applied at once
// when all are satisfied; otherwise it goes to Unsatisfied, where a check-only job ends, then to
// Applying, and last to Applied or AppliedWithError.
void Queue::Execute(std::shared_ptr<Job> job, bool check_only) {
  // Reports the job as finished on every way out, early returns included. Declared first, it is
  // destroyed last, after the stop callback below has been removed.
  struct Finish {
    Queue* q;
    std::shared_ptr<Job>& job;
    bool check_only;
    ~Finish() { q->MarkJobAsFinished(job, check_only); }
  } finish{this, job, check_only};
  auto stop = job->cancel.get_token();
  // Passes an engine-wide stop on to this job's own token, so handlers have one token to watch. If
  // the stop was already requested, the callback runs right here and the next test sees it.
  std::stop_callback stopping(stopAll_.get_token(), [&job] { job->cancel.request_stop(); });

  // Cancelled while it waited for a worker: it never touched the device, so no status.
  if (stop.stop_requested()) {
    logging::Debugf("Job {} was cancelled before it started", job->String());
    return;
  }
  const types::Policy& policy = *job->policy;
  // Asked between handler calls, so a running handler is interrupted only if it watches the token
  // itself. When it returns true the status has been dealt with and the caller just returns.
  auto cancelled = [&] {
    if (!stop.stop_requested()) return false;
    logging::Infof("While adjusting policy {} for {} - Task was cancelled", job->policyID,
                   job->deviceID);
    // A stop is not a user's cancel: a Canceled pair would never be checked again by itself.
    if (!stopping_) UpdatePolicyStatus(job->policyID, job->deviceID, PolicyStatus::kCanceled, {});
    return true;
  };

  // Keeps the handler next to its result, so the adjust goes to the same handler that did the
  // check.
  struct Checked {
    types::TarnSettingsEnum kind;
    CheckResult result;
    std::shared_ptr<SettingsHandler> handler;
  };
  std::vector<Checked> checks;
  bool all_satisfied = true;
  for (const auto& kind : job->activeSettings) {
    if (cancelled()) return;
    std::shared_ptr<SettingsHandler> h;
    {
      // Held for the lookup only. ExecuteCheck may wait long on a device, and holding lock_
      // through it would stall the other users of the queue.
      std::lock_guard lk(lock_);
      h = HandlerFor(kind).handler;
      logging::Debugf("Calling ExecuteCheck for {} while checking policy {}", h->String(),
                      job->String());
    }
    auto r = h->ExecuteCheck(stop, job->deviceID, policy);
    {
      std::lock_guard lk(lock_);
      logging::Debugf("Result was {} for {} while checking policy {}", String(r.Status),
                      h->String(), job->String());
    }
    // Satisfied stands first so that it is called for each kind: after one unsatisfied result the
    // short circuit would skip it, and with it the log line for an unknown status.
    all_satisfied = Satisfied(r.Status) && all_satisfied;
    checks.push_back({kind, std::move(r), std::move(h)});
  }

  auto write = [&](PolicyStatus status, const std::vector<types::DetailedPolicyStatus>& details) {
    return UpdatePolicyStatus(job->policyID, job->deviceID, status, details);
  };
  if (all_satisfied) {
    write(PolicyStatus::kApplied, {});
    logging::Debugf("Job {} was completed", job->String());
    return;
  }
  // A user's cancel that came while the job checked stands: no adjusting, no later status.
  if (!write(PolicyStatus::kUnsatisfied, {}) || check_only) {
    logging::Debugf("Job {} was completed", job->String());
    return;
  }
  // Tested again because a user's cancel can arrive between the two writes.
  if (!write(PolicyStatus::kApplying, {})) return;

  std::vector<types::DetailedPolicyStatus> details;
  bool failure = false;
  // A failed adjust does not end the loop: the remaining kinds are still tried, and each kind
  // leaves one detail, successful or not.
  for (const auto& c : checks) {
    if (cancelled()) return;
    std::optional<AdjustResult> adjust;
    // Other results have nothing to adjust and go into the details as they are.
    if (c.result.Status == DeviceCheckStatus::kDeviceSettingMismatchAdjust) {
      logging::Infof("Calling ExecuteAdjust for {} while checking policy {}", c.handler->String(),
                     job->String());
      adjust = c.handler->ExecuteAdjust(stop, job->deviceID, policy, c.result);
    }
    auto d = DetailFor(c.result, adjust);
    failure = failure || d.failure;
    details.push_back({c.kind, d.status, d.text});
  }
  // An adjust that the stop broke off says nothing of the device.
  if (cancelled()) return;
  write(failure ? PolicyStatus::kAppliedWithError : PolicyStatus::kApplied, details);
  logging::Debugf("Job {} was completed", job->String());
}

// False when the stored connection is Canceled and this write is not the job's own cancel:
// the user cancelled the pair while the job ran, and that stands.
bool Queue::UpdatePolicyStatus(const std::string& policy_id, const std::string& device_id,
                               types::PolicyStatus status,
                               const std::vector<types::DetailedPolicyStatus>& details) {
  // Only AppliedWithError carries a text, so a move to another status clears the old one.
  std::string text = status == PolicyStatus::kAppliedWithError ? StatusText(details) : "";
  // A write transaction from the start, so the status tested below cannot be changed by another
  // writer before the put.
  auto tx = store_.MustBegin(true);
  types::Policy p;
  bool keep_going = true;
  if (tx.Get(policy_id, &p) && p.DeviceConnections) {
    auto& list = *p.DeviceConnections;
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const auto& c) { return c.DeviceID == device_id; });
    if (it != list.end()) {
      // A write of Canceled passes this test, so repeating a cancel changes nothing and still
      // returns true. An equal status and text are not stored again either, which keeps the old
      // time and causes no policy event.
      if (it->Status == PolicyStatus::kCanceled && status != PolicyStatus::kCanceled) {
        keep_going = false;
      } else if (it->Status != status || it->StatusText != text) {
        *it = types::DevicePolicyConnection{device_id, status, details, text, clock_->UtcNow()};
        tx.MustPut(p);
        logging::Debugf("Status was updated for policy ({}, {}) to status={}, \"{}\"",
                        p.PolicyName(), device_id, types::String(status), text);
        tx.MustCommit();
        return true;
      }
    }
  }
  // Reached when nothing was put, also when the policy or the connection disappeared while the job
  // ran. That still returns true, because only a user's cancel ends the job early.
  if (auto r = tx.Rollback(); !r) logging::Panicf("{}", r.error());
  return keep_going;
}

}  // namespace policy
