/*
 * Brings a device to a wanted firmware version: it plans the versions to pass through, then for
 * each one gets the image or orders a rollback, sends it and waits for the device record to show
 * the result. Progress is written to the record's deploy state at each stage, and that state is
 * what a later start reads to finish or repeat a deployment. Failures travel up as a category with
 * an error, and the two retry loops turn them into RETRY or FAILED. The wait must be subscribed
 * before the command goes out, and a stop must leave the record resumable.
 */
#include "devicesoftwaredeployer/firmwaredeployment/firmwaredeployment.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "base/log/log.h"
#include "base/utils/version.h"
#include "devicesoftwaredeployer/context/queries.h"
#include "devicesoftwaredeployer/desired/desired.h"
#include "devicesoftwaredeployer/firmwaredeployment/firmwaredeployrecord.h"
#include "devicesoftwaredeployer/firmwaredeployment/signature.h"
#include "devicesoftwaredeployer/firmwarepolicies/firmwarepolicies.h"

namespace devicesoftwaredeployer {
namespace {

using Category = types::FirmwareDeployStatusCategory;
using State = types::FirmwareDeployState;
using Outcome = std::pair<std::optional<Category>, errors::Status>;

// Makes absent and empty the same, so comparisons and log texts need no separate case for a field
// the record lacks.
std::string Ver(const std::optional<std::string>& v) { return v.value_or(""); }

// The lower bound is included and the upper one is not: 8.30 and 9.10 are in the range, 9.20 is
// out. Images outside it are sent without the signature step.
bool InSignedRange(const std::string& v) {
  return utils::GreaterOrEqual(v, "8.30") && utils::LessThan(v, "9.20");
}

bool Contains(const errors::Error& e, std::string_view text) {
  return e.Message().find(text) != std::string::npos;
}

std::string PlanText(const std::vector<types::SelectableFirmware>& plan) {
  std::vector<std::string> v;
  for (const auto& s : plan) v.push_back(s.Version);
  return fmt::format("[{}]", fmt::join(v, " "));
}

Outcome Failed(std::optional<Category> c, errors::Error e) {
  return {c, errors::Fail(std::move(e))};
}

// A failure that came with the deployer's stop is the stop's doing: the deployment is neither
// tried again nor failed, so that its record keeps the state the next start resumes from.
bool StoppedMidway(const Context& ctx, const types::Device& device) {
  if (!ctx.stop.stop_requested()) return false;
  logging::Infof("[{}] Firmware deployment broken off by the stop; resumed at the next start",
                 device.String());
  return true;
}

// The device with its model as stored now; the model read's error unchanged.
errors::Result<types::DeviceWithModel> WithModel(eventsource::Handler& es,
                                                 const types::Device& device) {
  auto tx = es.Begin(false);
  if (!tx) return errors::Fail(tx.error());
  types::DeviceModel m;
  auto got = tx->Get(Ver(device.HardwareID), &m);
  // Ends the read on both paths before the result is looked at, so no return below leaves a
  // transaction open.
  tx->MustRollback();
  if (!got) return errors::Fail(got.error());
  types::DeviceWithModel out;
  // Assigns only the Device part of the result; the model is filled in separately on the next
  // line.
  static_cast<types::Device&>(out) = device;
  out.Model = std::move(m);
  return out;
}

errors::Result<types::Device> ReadDevice(eventsource::Handler& es, const std::string& id) {
  auto tx = es.Begin(false);
  if (!tx) return errors::Fail(tx.error());
  types::Device d;
  auto got = tx->Get(id, &d);
  tx->MustRollback();
  if (!got) return errors::Fail(got.error());
  return d;
}

}  // namespace

// A record that had no version and now reports "11.2.10" counts as changed; one that goes from
// absent to empty does not.
bool changedFirmwareVersion(const types::Device& before, const types::Device& after) {
  return Ver(before.FirmwareVersion) != Ver(after.FirmwareVersion);
}

// Looks at the new record alone, so an update in which the flag was already false is accepted too.
// A waiter therefore needs the flag stored as true before it subscribes.
bool factoryDefaultFalse(const types::Device&, const types::Device& after) {
  return !after.FactoryDefaulted.value_or(false);
}

errors::Result<types::Device> DeviceChangeWait::Wait(std::stop_token stop,
                                                     const std::string& deviceID,
                                                     const DeviceChangePredicate& pred,
                                                     std::chrono::nanoseconds timeout) {
  // Fixed once for the whole wait, so updates of other devices or ones the predicate rejects do
  // not prolong it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline || stop.stop_requested()) break;
    // No event means that the time ran out or a stop came; going round again lets the check at the
    // top end the loop.
    if (!stream_.WaitFor(stop, deadline - now)) continue;
    const eventsource::Event& e = stream_.Next();
    if (e.EventOperation != eventsource::kOperationUpdate) continue;
    const auto* before = e.Before<types::Device>();
    const auto* after = e.After<types::Device>();
    // The stream carries the updates of all devices, so those of others are dropped here before
    // the predicate sees them.
    if (!before || !after || before->DeviceID != deviceID) continue;
    if (pred(*before, *after)) return *after;
  }
  // A stop ends up here with the same text as a time-out, so callers look at the stop token to
  // tell them apart.
  return errors::Fail("timed out waiting for firmware version to change");
}

bool FirmwareDeployment::isHostingDevice(const types::Device& device) {
  // In this mode every device counts as a hosting one, whatever its serial number; otherwise the
  // configuration decides.
  if (ctx_.settings.deploymentMode() == "devicehost") return true;
  return ctx_.settings.config &&
         ctx_.settings.config->IsDiduZazidozodeSerialNumber(device.DeviceID);
}

// The checks run in order and the first that refuses gives the reason. The version rules at the
// end apply only to hosting devices.
errors::Status FirmwareDeployment::shouldDeployFirmware(const types::Policy& p,
                                                        const types::Device& device) {
  const auto& fw = ctx_.settings.firmwareDeployment;
  if (Ver(device.HardwareID).empty()) return errors::Fail("device does not have HardwareID set");
  if (ctx_.settings.deploymentMode() == "devicehost" &&
      fw.deviceHostUnsupportedHardwareIDs.contains(device.MajorHardwareID()))
    return errors::Fail(
        "firmware upgrade is not supported on this device when running as a DeviceHost");
  if (!device.ShouldDeployFirmware(p)) return errors::Fail("device has no upgrade to do");
  if (isOnboardingRunning_.load())
    return errors::Fail("onboarding in process, won't upgrade until done");
  const bool hosting = isHostingDevice(device);
  const std::string target = device.FirmwareVersionToBeDeployed(p);
  const std::string current = Ver(device.FirmwareVersion);
  // A hosting device takes only a strictly newer version: with 10.12.1 installed, a target of
  // 10.12.1 or 10.11.0 is refused, while 11.0.0 passes.
  if (hosting && utils::CompareVersion(target, current) != 1)
    return errors::Failf("current FW:{:?} <= target FW: {:?}. FW not deployed", current, target);
  // A search limited to position 0 is a prefix test: "12.1.60" is refused, "11.12.61" is not.
  if (hosting && ctx_.settings.isDuloRunningAsRoot && target.rfind("12.", 0) == 0)
    return errors::Failf("runs as root, won't upgrade to {}", target);
  return errors::Ok();
}

errors::Status FirmwareDeployment::deployFirmware(const types::Policy& p,
                                                  const types::Device& device) {
  if (!p.Settings || !p.Settings->FirmwareDeploy)
    return errors::Fail("policy has no FirmwareDeploy object");
  // A manual policy installs what was selected on the device, any other one what the device record
  // holds as desired firmware.
  if (p.Manual.value_or(false)) return deploySelectedFirmware(p, device);
  return deployDesiredFirmwareWithRetries(p, ctx_.settings.firmwareDeployment.attemptsPerVersion,
                                          device);
}

std::vector<types::SelectableFirmware> FirmwareDeployment::versionsToDeploy(
    const std::vector<types::SelectableFirmware>& candidates, const types::Device& device,
    const types::SelectableFirmware& target) const {
  const auto& table = ctx_.settings.firmwareDeployment.intermediateFirmwareVersions;
  // Static, so that the reference below has an empty list to bind to when the hardware has no
  // entry, and no list is copied.
  static const std::vector<std::string> kNone;
  auto it = table.find(device.MajorHardwareID());
  const auto& steps = it == table.end() ? kNone : it->second;
  const std::string current = Ver(device.FirmwareVersion);
  std::vector<types::SelectableFirmware> plan;
  // Plans the stops on the way to the target. With 9.80 installed and target 11.5, a supported
  // 10.12 between them gives [10.12 11.5]; a candidate of another category is kept only if the
  // hardware's table names it. The candidates' order is kept, so it decides the order of
  // installation.
  for (const auto& c : candidates) {
    // The target is left out here because it is appended after the loop; otherwise it could be in
    // the plan twice.
    if (c.Version == target.Version || !utils::Between(c.Version, current, target.Version))
      continue;
    if (c.Category == types::FirmwareSelectionCategory::kSupported ||
        c.Category == types::FirmwareSelectionCategory::kRecommended ||
        std::find(steps.begin(), steps.end(), c.Version) != steps.end())
      plan.push_back(c);
  }
  plan.push_back(target);
  return plan;
}

errors::Status FirmwareDeployment::deploySelectedFirmware(const types::Policy&,
                                                          const types::Device& start) {
  auto dwm = WithModel(ctx_.es, start);
  if (!dwm) return errors::Fail(dwm.error());
  if (!start.Firmware || !start.Firmware->Selected || !dwm->Model->Firmware)
    return errors::Fail("device is missing Firmware or its subfields");
  const auto selected = *start.Firmware->Selected;
  auto candidates = dwm->SelectableFirmwareForDevice(
      true, false, devicesoftwaredeployer::GetRecommendedFirmwareRule(ctx_));
  auto plan = versionsToDeploy(candidates, start, selected);
  logging::Infof("[{}] Versions to deploy to install {}: {}", start.String(), selected.Version,
                 PlanText(plan));
  const int attempts = ctx_.settings.firmwareDeployment.attemptsPerVersion;
  // A working copy, as a failed attempt replaces it with the record that is stored by then.
  types::Device device = start;
  for (size_t i = 0; i < plan.size(); ++i) {
    const auto& step = plan[i];
    // Tells the deployment that further versions follow, so that COMPLETED is written only for the
    // last one.
    const bool more = i + 1 < plan.size();
    for (int attempt = 1; attempt <= attempts; ++attempt) {
      auto [category, st] = deployFirmwareVersion(step, step.Category, more, device);
      if (st) break;
      // Comes before any state is written: a RETRY or FAILED stored during a stop would replace
      // the state the next start resumes from.
      if (StoppedMidway(ctx_, device)) return st;
      logging::Warnf("[{}] Firmware deployment failed (attempt {}/{}): {}", device.String(),
                     attempt, attempts, st.error());
      auto again = ReadDevice(ctx_.es, device.DeviceID);
      if (!again)
        return errors::Wrap(again.error(), "failed to get device after deployment attempt");
      // The attempt itself has changed the stored record, so the failure is noted on a fresh copy
      // and not on the one from before the attempt.
      device = *again;
      const bool last = attempt == attempts;
      // With 2 attempts the first failure stores RETRY and the second FAILED. The second also ends
      // the whole run, so later versions, which build on this one, are not tried.
      setFirmwareDeployState(ctx_.es, last ? State::kFailed : State::kRetry, st.error().Message(),
                             category, device);
      if (last)
        return errors::Failf("failed to deploy version {} after {} attempts: {}", step.Version,
                             attempts, st.error());
    }
    // There is no pause after the last version. A sleep cut short by the stop ends the run before
    // the next version is begun.
    if (more && !ctx_.sleep(ctx_.settings.firmwareDeployment.pauseBetweenVersions))
      return errors::Fail("stopped");
  }
  return errors::Ok();
}

errors::Status FirmwareDeployment::deployDesiredFirmwareWithRetries(const types::Policy&,
                                                                    int attempts,
                                                                    const types::Device& device) {
  auto dwm = WithModel(ctx_.es, device);
  if (!dwm) return errors::Failf("hardware ID {} has no DeviceModel", Ver(device.HardwareID));
  auto candidates = dwm->SelectableFirmwareForDevice(
      true, false, devicesoftwaredeployer::GetRecommendedFirmwareRule(ctx_));
  const auto target =
      device.DesiredFirmware ? device.DesiredFirmware->Selectable() : types::SelectableFirmware{};
  auto plan = versionsToDeploy(candidates, device, target);
  logging::Infof("[{}] Versions to deploy to install {}: {}", device.String(), target.Version,
                 PlanText(plan));
  errors::Status outcome = errors::Ok();
  for (const auto& step : plan) {
    // Reset for each version, so the returned status is that of the last version tried. Unlike the
    // selected-firmware run, this one goes on to the next version after the attempts are used up.
    outcome = errors::Ok();
    for (int attempt = 1; attempt <= attempts; ++attempt) {
      // No category is given, so the record gets the unknown one, and each version is deployed as
      // if it were the last, which marks it COMPLETED by itself.
      auto [category, st] = deployFirmwareVersion(step, std::nullopt, false, device);
      outcome = st;
      if (st) break;
      if (StoppedMidway(ctx_, device)) return st;
      auto again = ReadDevice(ctx_.es, device.DeviceID);
      if (!again)
        return errors::Wrap(again.error(), "failed to get device after deployment attempt");
      setFirmwareDeployState(ctx_.es, attempt < attempts ? State::kRetry : State::kFailed,
                             st.error().Message(), category, *again);
      logging::Warnf("[{}] Firmware deployment failed (attempt {}/{}): {}", device.String(),
                     attempt, attempts, st.error());
    }
    // Keeps the next version from being started after a stop that came once this one had
    // succeeded.
    if (ctx_.stop.stop_requested()) break;
  }
  return outcome;
}

std::pair<std::optional<types::FirmwareDeployStatusCategory>, errors::Status>
FirmwareDeployment::deployFirmwareVersion(const types::SelectableFirmware& step,
                                          const std::optional<std::string>& category,
                                          bool moreSteps, const types::Device& device) {
  if (!ctx_.deps.firmwareDeployer)
    return Failed(Category::kNotDelivered, errors::Error("no device firmware client"));
  const auto& fw = ctx_.settings.firmwareDeployment;
  const std::string current = Ver(device.FirmwareVersion);
  // The device still holds this version in its inactive slot, so it can switch back without an
  // image being sent. The empty check keeps a device without such a version from matching a step
  // without one.
  const bool rollback = !Ver(device.InactiveFirmwareVersion).empty() &&
                        *device.InactiveFirmwareVersion == step.Version;
  // An older version is a downgrade, except from a version starting with "CVP" to 10.10.0 or
  // later. From 11.5.0 to 10.12.0 is one; from a CVP version to 10.12.0 is not, and it takes the
  // normal path without a factory default.
  const bool downgrade =
      utils::CompareVersion(step.Version, current) == -1 &&
      !(current.rfind("CVP", 0) == 0 && utils::CompareVersion(step.Version, "10.10.0") >= 0);

  types::FirmwareDeploy fresh;
  fresh.FromVersion = current;
  fresh.ToVersion = step.Version;
  // Both flags can be true: with 11.5.0 active and 10.12.0 inactive, a step to 10.12.0 is an older
  // version and a rollback. The branch below then takes the rollback, which needs neither an image
  // nor a factory default.
  fresh.Type = types::Device::AppropriateFirmwareDeploymentType(rollback, downgrade);
  fresh.FirmwareCategory = category && !category->empty()
                               ? types::FirmwareSelectionCategory(*category)
                               : types::FirmwareSelectionCategory::kUnknown;
  fresh.Status = "";
  fresh.BuildStage = step.BuildStage;
  // The new deploy record goes on a copy, because the untouched device is needed to put the old
  // record back if a stop interrupts the download.
  types::Device record = device;
  record.FirmwareDeploy = fresh;
  record.FirmwareDeploy =
      setFirmwareDeployState(ctx_.es, State::kStarted, "", std::nullopt, record);

  const zemra::Device target = devices::ToZemraDevice(device);
  // Empty at first, since each path subscribes at its own moment, just before its command to the
  // device.
  std::optional<DeviceChangeWait> wait;
  bool usedFirmwareManagement = false;
  if (rollback) {
    wait.emplace(ctx_.es);
    if (auto st = FirmwareDeployer().RollbackFirmware(target); !st)
      return Failed(Category::kNotApplied, st.error());
  } else {
    auto bin = DeployStorage().GetFirmwareBinary(step.URLToBin, step.APIKeyToBin, step.Hash);
    // Only this failure can be undone, as nothing has been sent yet. The error is still returned,
    // and the callers see the stop and write no further state.
    if (!bin && ctx_.stop.stop_requested()) restoreFirmwareDeploy(device, record);
    if (!bin)
      return Failed(Category::kNotRetrieved,
                    errors::Error(fmt::format("failed to retrieve firmware, {:?} {}", step.URLToBin,
                                              bin.error())));
    if (downgrade) {
      types::Device patch;
      patch.DeviceID = device.DeviceID;
      // Marks the device as being defaulted; the downgrade counts as finished when an update shows
      // the flag cleared. It has to be stored before the image goes out: without it the SENDING
      // update alone would satisfy factoryDefaultFalse.
      patch.FactoryDefaulted = true;
      auto tx = ctx_.es.MustBegin(true);
      tx.MustPut(patch);
      tx.MustCommit();
    }
    // From here on every change of the device counts: the image is about to go out.
    wait.emplace(ctx_.es);
    auto [fm, st] = installFirmware(target, step, *bin->file, downgrade, record);
    // The lock and the file are given up as soon as the sending is over, on failure too, so that
    // neither is held through a wait that can last 20 minutes by default.
    if (bin->lock.owns_lock()) bin->lock.unlock();
    bin->file.reset();
    if (!st) {
      // The device's refusals are recognised by their wording alone, so these texts have to match
      // what the client reports. A wrong image is dropped from the cache so that the next attempt
      // does not pick it up again.
      if (Contains(st.error(), "Firmware image does not match this device.")) {
        if (auto d = DeployStorage().DeleteFirmwareCacheFile(step.Hash); d)
          logging::Infof("Deleted erroneous cache: {}", step.Hash);
        else
          logging::Warnf("Failed to delete erroneous cache: {}", d.error());
      } else if (Contains(st.error(), "Current firmware is not active.")) {
        const std::string why = "Current firmware is not active.";
        // Committing the running firmware clears the way for another attempt. This one still
        // counts as failed, whether or not the commit works.
        if (auto c = FirmwareDeployer().CommitInstall(target, true); c)
          logging::Infof("[{}] Committed firmware because of {:?} error", device.String(), why);
        else
          logging::Warnf("[{}] Got {:?} error but failed to commit firmware: {}", device.String(),
                         why, c.error());
      }
      return Failed(Category::kNotDelivered, st.error());
    }
    usedFirmwareManagement = fm;
    // A downgrade ends here, without the version check and commit below. The device is factory
    // defaulted separately only if the firmware-management interface was not used for the install.
    if (downgrade) return downgradeFirmware(target, step, !fm, moreSteps, record, *wait);
  }

  auto changed =
      waitForDeviceChange(*wait, device.DeviceID, changedFirmwareVersion, fw.deviceChangeTimeout);
  if (!changed)
    return Failed(
        Category::kNotApplied,
        errors::Error::Wrap(changed.error(), "error when waiting for firmware version to change"));
  // A record without deploy data has no state to complete, so the version change alone counts as
  // success and the version is not compared.
  if (!changed->FirmwareDeploy) return {Category::kSuccess, errors::Ok()};
  // The wait ends at the first change to any version, so it still has to be checked that the
  // device runs the one that was sent.
  if (Ver(changed->FirmwareVersion) != step.Version)
    return Failed(Category::kNotApplied,
                  errors::Error(fmt::format(
                      "has version {:?} after firmware version change, expected to have {:?}",
                      Ver(changed->FirmwareVersion), step.Version)));
  // The commit waits until the device has reported the new version, and it comes before COMPLETED
  // so that a failed commit is not recorded as done. A rollback leaves the flag false and is not
  // committed here.
  if (usedFirmwareManagement) {
    if (auto c = FirmwareDeployer().CommitInstall(target, true); !c)
      return Failed(Category::kNotApplied,
                    errors::Error::Wrap(c.error(), "failed to commit firmware after deployment"));
  }
  if (!moreSteps)
    setFirmwareDeployState(ctx_.es, State::kCompleted, std::nullopt, std::nullopt, *changed);
  if (usedFirmwareManagement) {
    // Runs apart from the deployment, so its outcome does not affect the result. The device is
    // captured by value because the local record is gone by the time the task runs.
    ctx_.spawn([this, d = *changed](std::stop_token) { updateFirmwareManagementStatus(d); });
  }
  return {Category::kSuccess, errors::Ok()};
}

void FirmwareDeployment::restoreFirmwareDeploy(const types::Device& before,
                                               const types::Device& started) {
  // Nothing reached the device: the record goes back to what it was before this attempt, so
  // that the policy check of the next start deploys again instead of waiting for a version
  // change that never comes. A device that had no record keeps a pending one.
  if (!before.FirmwareDeploy) {
    setFirmwareDeployState(ctx_.es, State::kPending, std::nullopt, std::nullopt, started);
    return;
  }
  types::Device patch;
  patch.DeviceID = before.DeviceID;
  patch.FirmwareDeploy = before.FirmwareDeploy;
  auto tx = ctx_.es.MustBegin(true);
  // A failed write is only a warning: the caller is already returning the download's error, and
  // the record then keeps its started state.
  if (auto st = tx.Put(patch); !st) {
    logging::Warnf("[{}] Failed to restore the firmware deploy record: {}", before.String(),
                   st.error());
    tx.MustRollback();
    return;
  }
  tx.MustCommit();
}

errors::Status FirmwareDeployment::sanityCheckSCAsDULO(const types::SelectableFirmware& step,
                                                       const types::Device& device) {
  const std::string current = Ver(device.FirmwareVersion);
  // A second guard behind shouldDeployFirmware, which checks the policy's version, while this one
  // checks each image about to be sent. An equal version passes.
  if (isHostingDevice(device) && utils::LessThan(step.Version, current))
    return errors::Failf(
        "invalid state reached when trying to downgrade a device which is running the SC as an "
        "DULO. DeviceID: {:?} DeviceFirmwareVersion: {:?} trying to downgrade to version: {:?}",
        device.DeviceID, current, step.Version);
  return errors::Ok();
}

// Checks come first, then the SENDING state, then the transfer, so a record in SENDING means that
// the image passed what applies to it. The returned flag is false whenever the transfer was not
// reached.
std::pair<bool, errors::Status> FirmwareDeployment::installFirmware(
    const zemra::Device& target, const types::SelectableFirmware& step,
    devicesoftwarestorage::File& image, bool downgrade, const types::Device& device) {
  if (auto st = sanityCheckSCAsDULO(step, device); !st) return {false, st};
  auto size = image.Size();
  if (!size) return {false, errors::Failf("failed to get file stat: {}", size.error())};
  if (InSignedRange(step.Version)) {
    // Key and scratch file are passed as functions, so they are obtained only when the
    // verification asks for them.
    auto keys = [this](const std::string& id) -> errors::Result<std::shared_ptr<EVP_PKEY>> {
      return ctx_.deviceInfo->FirmwarePublicKey(id);
    };
    auto scratch = [this] {
      return DeployStorage().CreateScratchFile(devicesoftwarestorage::kFirmware);
    };
    if (auto v = verifySignature(&image, *size, keys, scratch,
                                 ctx_.settings.firmwareDeployment.maxUncompressedImage);
        !v)
      return {false, errors::Failf("firmware binary failed verification: {}", v.error())};
  }
  setFirmwareDeployState(ctx_.es, State::kSending, std::nullopt, std::nullopt, device);
  // The verification may have read the file, so it goes back to its start; otherwise the device
  // could get only the rest of the image.
  if (auto r = image.Rewind(); !r) return {false, r};
  auto r = FirmwareDeployer().InstallFirmware(target, image, *size, downgrade);
  return {r.usedFirmwareManagement, r.status};
}

std::pair<std::optional<types::FirmwareDeployStatusCategory>, errors::Status>
FirmwareDeployment::downgradeFirmware(const zemra::Device& target, const types::SelectableFirmware&,
                                      bool factoryDefault, bool moreSteps,
                                      const types::Device& device, DeviceChangeWait& wait) {
  const auto& fw = ctx_.settings.firmwareDeployment;
  if (factoryDefault) {
    logging::Infof(
        "[{}] Factory defaulting because of downgrade where firmwaremanagement was not used",
        device.String());
    std::optional<errors::Error> last;
    for (int i = 1; i <= fw.factoryDefaultTries; ++i) {
      // A missing client counts as a failed try and not as a success, so a downgrade cannot pass
      // without the default having been ordered.
      errors::Status st = ctx_.deps.factoryDefaultHandler
                              ? ctx_.deps.factoryDefaultHandler->HardFactoryDefault(target)
                              : errors::Status(errors::Fail("no factory-default client"));
      if (st) {
        last.reset();
        break;
      }
      last = st.error();
      logging::Debugf("Failed to factory default device after downgrade (attempt {}/{}): {}", i,
                      fw.factoryDefaultTries, st.error());
      // The pause also follows the last failed try: with the default 10 tries and 10 seconds,
      // giving up takes at least 100 seconds. A stop during a pause leaves the loop with the last
      // error still set.
      if (!ctx_.sleep(fw.factoryDefaultPause)) break;
    }
    if (last)
      return Failed(Category::kNotApplied,
                    errors::Error::WithText(
                        *last, fmt::format("failed to factory default device after downgrade "
                                           "after {} attempts: {}",
                                           fw.factoryDefaultTries, *last)));
  }
  // Uses the subscription the caller made before the image went out, so a device that came back
  // during the tries above is still seen. The time-out starts anew here.
  auto back =
      waitForDeviceChange(wait, device.DeviceID, factoryDefaultFalse, fw.deviceChangeTimeout);
  if (!back)
    return Failed(Category::kNotApplied,
                  errors::Error("timed out waiting for device to be factory defaulted"));
  if (!moreSteps)
    setFirmwareDeployState(ctx_.es, State::kCompleted, std::nullopt, std::nullopt, *back);
  // Success carries no category here, unlike the normal path; the retry loops use the category
  // only when the status is a failure.
  return {std::nullopt, errors::Ok()};
}

errors::Result<types::Device> FirmwareDeployment::waitForDeviceChange(
    DeviceChangeWait& wait, const std::string& deviceID, const DeviceChangePredicate& pred,
    std::chrono::nanoseconds timeout) {
  return wait.Wait(ctx_.stop, deviceID, pred, timeout);
}

// Finishes a deployment that an earlier run left in progress: it concludes at once if the device
// already reports the version, and otherwise waits for the change. Devices without an ongoing
// deployment return OK untouched.
errors::Status FirmwareDeployment::checkFirmwareDeploymentComplete(const types::Device& start) {
  const std::string id = start.DeviceID;
  if (isInDeployStartedState(id) || !start.FirmwareDeploy || !start.FirmwareDeploy->IsOngoing())
    return errors::Ok();
  const std::string to = Ver(start.FirmwareDeploy->ToVersion);
  // Decided by the version the device came from: a deployment from 7.40 is committed, one from
  // 7.30 is not.
  const bool commit = utils::GreaterOrEqual(Ver(start.FirmwareDeploy->FromVersion), "7.40");
  const zemra::Device target = devices::ToZemraDevice(start);
  if (!ctx_.deps.firmwareDeployer) return errors::Fail("no device firmware client");

  // Commits when due, then sets PENDING and asks for a check when the policy wants another
  // version, else COMPLETED.
  auto conclude = [&](const types::Device& d) -> errors::Status {
    if (commit) {
      // A failed commit returns before any state is written, so the deployment stays in progress
      // in the record.
      if (auto c = FirmwareDeployer().CommitInstall(target, true); !c)
        return errors::Failf("failed to commit firmware deployment for {} after bootup: {}", id,
                             c.error());
    }
    auto policy = getDeviceFirmwareDeployPolicy(ctx_, id);
    // Without a policy nothing further is wanted, and the deployment is set to COMPLETED.
    const std::string wanted = policy ? d.FirmwareVersionToBeDeployed(*policy) : "";
    if (!wanted.empty() && wanted != Ver(d.FirmwareVersion)) {
      // PENDING rather than the in-progress state: the check would refuse to adjust that.
      setFirmwareDeployState(ctx_.es, State::kPending, std::nullopt, std::nullopt, d);
      // Asked for only after PENDING is stored, as the check acts on the stored state.
      ctx_.deps.policyHandler->CheckPolicies({policy->ID}, {id});
    } else {
      setFirmwareDeployState(ctx_.es, State::kCompleted, std::nullopt, std::nullopt, d);
    }
    return errors::Ok();
  };
  if (Ver(start.FirmwareVersion) == to) return conclude(start);

  const auto& fw = ctx_.settings.firmwareDeployment;
  logging::Infof(
      "Waiting (max {} minutes) for {} to change firmware version",
      std::chrono::duration_cast<std::chrono::minutes>(fw.startupVersionChangeTimeout).count(), id);
  // Subscribing before reading leaves no gap: a change stored earlier is in the record read next,
  // a later one comes through the stream.
  DeviceChangeWait wait(ctx_.es);
  // A change stored between the caller's read and the subscription is seen here.
  errors::Result<types::Device> changed = ReadDevice(ctx_.es, id);
  // A failed read is not final; it leads to the wait, just as an unchanged version does.
  if (!changed || !changedFirmwareVersion(start, *changed))
    changed = waitForDeviceChange(wait, id, changedFirmwareVersion, fw.startupVersionChangeTimeout);
  if (!changed) {
    // The wait gives the same error for a stop and a time-out. After a stop nothing is written, so
    // the record stays in progress for the next start.
    if (StoppedMidway(ctx_, start)) return errors::Fail(changed.error());
    const std::string status =
        fmt::format("error when waiting for firmware version to change: {}", changed.error());
    setFirmwareDeployState(ctx_.es, State::kFailed, status, Category::kNotApplied, start);
    return errors::Fail(status);
  }
  // The record was concluded or removed in the meantime, so its state is left as it is.
  if (!changed->FirmwareDeploy || !changed->FirmwareDeploy->IsOngoing()) return errors::Ok();
  // If 11.5 was expected and the device reports 10.12, the deployment has failed; the state goes
  // on the new record, which holds the version reported.
  if (Ver(changed->FirmwareVersion) != to) {
    const std::string status =
        fmt::format("has version {:?} after firmware version change, expected to have {:?}",
                    Ver(changed->FirmwareVersion), to);
    setFirmwareDeployState(ctx_.es, State::kFailed, status, Category::kNotApplied, *changed);
    return errors::Fail(status);
  }
  return conclude(*changed);
}

}  // namespace devicesoftwaredeployer
