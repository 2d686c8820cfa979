#include "devicesoftwaredeployer/applications/applications.h"

// The periodic application jobs and the software update request of the update-device-software
// task.
#include "base/log/log.h"
#include "base/utils/utils.h"
#include "devicesoftwaredeployer/context/queries.h"
#include "devicesoftwaredeployer/desired/desired.h"
#include "devicesoftwaredeployer/firmwaredeployment/firmwaredeployment.h"

namespace devicesoftwaredeployer {
namespace {

using namespace std::chrono_literals;
using State = types::ApplicationDeploymentState;

}  // namespace

void Applications::startApplicationPeriodicJobs() {
  const auto& t = ctx_.settings.applications;
  const auto start_every = t.startApplicationsInterval.value_or(
      utils::MustEnvVarTime("TARN_SC_START_APPLICATIONS_TIME", 10min));
  // The next wait starts once the job has ended, so a long job pushes the later runs back.
  auto every = [this](std::chrono::nanoseconds interval, void (Applications::*job)()) {
    ctx_.every(interval, [this, job] { (this->*job)(); });
  };
  every(t.installedListInterval, &Applications::updateAllDevicesInstalledApplications);
  every(start_every, &Applications::startAllDevicesPolicyApplications);
  every(t.desiredApplicationsInterval, &Applications::updateAllDevicesDesiredApplications);
}

errors::Result<types::TaskEndStatus> Applications::UpdateDeviceSoftware(
    const std::string& device_id) {
  using Track = types::UpgradeFirmwareTaskPayloadTrack;
  const auto rule = devicesoftwaredeployer::GetRecommendedFirmwareRule(ctx_);
  Track track;
  if (rule == types::RecommendedFirmwareRule::kLTS) {
    track = Track::kLTS;
  } else if (rule == types::RecommendedFirmwareRule::kLatest) {
    track = Track::kLatest;
  } else if (rule == types::RecommendedFirmwareRule::kLatestLTS) {
    track = Track::kLatestLTS;
  } else {
    return errors::Fail(fmt::format("unknown firmware rule: {}", rule));
  }
  if (auto up = firmware_.UpgradeFirmware(device_id, "", track); up.error) {
    return errors::Fail(errors::Error::Wrap(
        *up.error, fmt::format("failed to upgrade firmware on device ({})", device_id)));
  }
  std::vector<types::Policy> policies;
  {
    auto tx = ctx_.es.Begin(false);
    if (!tx) return errors::Fail(errors::Error::Wrap(tx.error(), "failed to start transaction"));
    policies = getDeviceApplicationDeployPolicies(*tx, device_id);
    tx->MustRollback();
  }
  if (policies.empty()) return types::TaskEndStatus::kDone;

  // Subscribed before the check is asked for, so that no change of the device is missed.
  auto stream = ctx_.es.ObserveRealtime<types::Device>();
  const auto requested = timeutil::Time::Now();
  std::vector<std::string> ids;
  for (const auto& p : policies) ids.push_back(p.ID);
  ctx_.deps.policyHandler->CheckPolicies(ids, {device_id});

  // The wait ends on this device's own outcome, not at the first change of any device record:
  // that would report a deployment as done while it is still under way or about to fail.
  // nullopt: still to wait; else the outcome.
  auto outcome =
      [&](const types::Device& d) -> std::optional<errors::Result<types::TaskEndStatus>> {
    bool busy = false;
    for (const auto& r :
         d.ApplicationDeploys.value_or(std::vector<types::ApplicationDeployment>{})) {
      if (r.State == State::kFailed && r.StateChanged >= requested) {
        return errors::Fail(fmt::format("deployment of application {} failed: {}", r.String(),
                                        r.Status.value_or("")));
      }
      if (r.State == State::kPending || r.State == State::kOngoing) busy = true;
    }
    if (busy) return std::nullopt;
    for (const auto& p : policies) {
      if (applicationToInstall(p, d)) return std::nullopt;
    }
    return types::TaskEndStatus::kDone;
  };
  {
    auto tx = ctx_.es.MustBegin(false);
    types::Device d;
    auto st = tx.Get(device_id, &d);
    tx.MustRollback();
    if (!st) return errors::Fail(errors::Error::Wrap(st.error(), "failed to get device"));
    if (auto o = outcome(d)) return *o;
  }
  const auto deadline =
      std::chrono::steady_clock::now() + ctx_.settings.applications.updateSoftwareTimeout;
  const auto stop = ctx_.stop;
  while (!stop.stop_requested()) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= 0s || !stream.WaitFor(stop, left)) break;
    while (stream.HasNext()) {
      const auto& e = stream.Next();
      const auto* after = e.After<types::Device>();
      if (after == nullptr || after->DeviceID != device_id) continue;
      if (auto o = outcome(*after)) return *o;
    }
  }
  if (stop.stop_requested()) {
    return errors::Fail(
        errors::Error::Of(types::ErrInterrupted, "stopped waiting for deployment to be done"));
  }
  return errors::Fail("timed out waiting for deployment to be done");
}

}  // namespace devicesoftwaredeployer
