/*
 * Builds the next firmware deploy record of a device from the old one and writes it to the event
 * store. Control runs through setFirmwareDeployState: it turns away a device without a record,
 * notes a start in the locked in-memory set, has updateFirmwareDeployState compute the new record,
 * then commits it in one transaction. The computing step touches neither store nor set, so it
 * depends on its arguments alone.
 */
#include "devicesoftwaredeployer/firmwaredeployment/firmwaredeployrecord.h"

#include <mutex>
#include <set>

#include "base/log/log.h"

namespace devicesoftwaredeployer {
namespace {

struct StartedSet {
  std::mutex lock;
  // Guarded by lock; both the insert and the lookup take it first.
  std::set<std::string> ids;
};
StartedSet& devicesInDeployStartedState() {
  static StartedSet s;
  return s;
}

}  // namespace

bool isInDeployStartedState(const std::string& deviceID) {
  auto& s = devicesInDeployStartedState();
  std::lock_guard l(s.lock);
  return s.ids.count(deviceID) > 0;
}

types::FirmwareDeploy updateFirmwareDeployState(
    const types::FirmwareDeploy& stored, const types::FirmwareDeployState& state,
    const std::optional<std::string>& status,
    const std::optional<types::FirmwareDeployStatusCategory>& category, timeutil::Time now) {
  types::FirmwareDeploy r;
  r.FromVersion = stored.FromVersion;
  r.ToVersion = stored.ToVersion;
  r.Type = stored.Type;
  r.FirmwareCategory = stored.FirmwareCategory;
  r.TryCount = stored.TryCount;
  r.BuildStage = stored.BuildStage;
  r.State = state;
  r.StateChanged = now;
  r.Status = status ? status : stored.Status;
  r.StatusCategory = category ? category : stored.StatusCategory;
  if (r.StatusCategory == types::FirmwareDeployStatusCategory::kSuccess) r.StatusCategory.reset();
  // Each start sets a new start time, so a retry measures its own run and not the sum of all runs.
  r.StartTime =
      state == types::FirmwareDeployState::kStarted ? std::optional(now) : stored.StartTime;
  r.Duration = stored.Duration;
  // Other states carry the stored duration along, as does an end without a known start. An end
  // 125.7 s after the start gives 125, since the cast cuts the fraction.
  if ((state == types::FirmwareDeployState::kCompleted ||
       state == types::FirmwareDeployState::kFailed) &&
      r.StartTime)
    r.Duration = std::chrono::duration_cast<std::chrono::seconds>(now - *r.StartTime).count();
  return r;
}

std::optional<types::FirmwareDeploy> setFirmwareDeployState(
    eventsource::Handler& es, const types::FirmwareDeployState& state,
    const std::optional<std::string>& status,
    const std::optional<types::FirmwareDeployStatusCategory>& category, const types::Device& device,
    const std::function<timeutil::Time()>& now, std::source_location caller) {
  if (!device.FirmwareDeploy) {
    logging::Warnf(
        "Call to updateFirmwareDeployState with a nil FirmwareDeploy in device. Tried to set "
        "device {} to state {}. Caller: {}({})",
        device.DeviceID, std::string(state), caller.file_name(), caller.line());
    return std::nullopt;
  }
  // This comes after the check above, so a device without a record never enters the set.
  if (state == types::FirmwareDeployState::kStarted) {
    auto& s = devicesInDeployStartedState();
    std::lock_guard l(s.lock);
    s.ids.insert(device.DeviceID);
  }
  // The old values come from the caller's copy of the device, not from a new read, so that copy
  // must be current.
  auto record = updateFirmwareDeployState(*device.FirmwareDeploy, state, status, category,
                                          now ? now() : timeutil::Time::Now());
  // Only the id and the record are filled in; the device's other stored fields stay as they are.
  types::Device patch;
  patch.DeviceID = device.DeviceID;
  patch.FirmwareDeploy = record;
  auto tx = es.MustBegin(true);
  tx.MustPut(patch);
  tx.MustCommit();
  logging::Infof("[{:?}] Deploy Firmware -> {}", device.DeviceID, std::string(state));
  return record;
}

}  // namespace devicesoftwaredeployer
