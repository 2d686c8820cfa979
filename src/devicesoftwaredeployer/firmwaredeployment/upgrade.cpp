/*
 * Carries out a request to bring one device to a firmware version and waits for the result.
 * UpgradeFirmware finds the policy that holds the device, settles the target version, stores it as
 * the device's selection and has the policy checked. This code doesn't install anything itself: it
 * polls the stored device until its version or its deployment record decides the outcome. Errors
 * gain a prefix at several levels on the way out, and tests compare the resulting text.
 */
#include <fmt/format.h>

#include <cctype>

#include "base/text/text.h"
#include "base/utils/version.h"
#include "devicesoftwaredeployer/context/queries.h"
#include "devicesoftwaredeployer/desired/desired.h"
#include "devicesoftwaredeployer/dsddbsettings/dsddbsettings.h"
#include "devicesoftwaredeployer/firmwaredeployment/firmwaredeployment.h"
#include "devicesoftwaredeployer/firmwarepolicies/firmwarepolicies.h"

namespace devicesoftwaredeployer {
namespace {

UpgradeOutcome Failed(errors::Error e) { return {types::TaskEndStatus::kFailed, std::move(e)}; }

}  // namespace

// The policy comes first, so a device outside it fails even if it already runs the version. An
// explicit version wins; the track is looked at just when version is empty.
UpgradeOutcome FirmwareDeployment::UpgradeFirmware(const std::string& deviceID,
                                                   const std::string& version,
                                                   types::UpgradeFirmwareTaskPayloadTrack track) {
  auto policy = getPolicy(deviceID);
  if (!policy) return Failed(errors::Error::Wrap(policy.error(), "failed to get policy"));
  std::string target = version;
  if (target.empty()) {
    auto v = getVersionFromTrack(deviceID, track);
    if (!v) return Failed(errors::Error::Wrap(v.error(), "failed to resolve version"));
    target = *v;
  }
  auto out = upgradeFirmware(deviceID, target, *policy);
  // A cancelled upgrade carries an error as well, so it leaves here as kFailed, whereas
  // pollProgress reports it as kCanceled.
  if (out.error) out.status = types::TaskEndStatus::kFailed;
  return out;
}

// The device must be among the policy's connections. A policy without a connection list gets a
// different error from one whose list lacks the device.
errors::Result<types::Policy> FirmwareDeployment::getPolicy(const std::string& deviceID) {
  auto [found, p] = policies_.policyExists(types::FirmwarePolicyType::kQivrRecommended);
  if (!found) return errors::Fail("could not find QivrRecommendedPolicy");
  if (!p.DeviceConnections) return errors::Fail("policy device connections was nil");
  for (const auto& c : *p.DeviceConnections)
    if (c.DeviceID == deviceID) return p;
  return errors::Fail("policy had no device connection to device");
}

UpgradeOutcome FirmwareDeployment::upgradeFirmware(const std::string& deviceID,
                                                   const std::string& version,
                                                   const types::Policy& policy) {
  // A device already on the version has nothing to select: the list of selectable versions
  // leaves the current one out, so the selection would fail a request that is fulfilled.
  if (auto done = checkProgress(deviceID, version);
      done && done->status == types::TaskEndStatus::kDone)
    return *done;
  auto changed = ctx_.deps.devicesHandler->SetSelectedFirmwares(deviceID, version);
  if (!changed)
    return Failed(errors::Error::Wrap(
        changed.error(), fmt::format("[upgradeFirmware] failed to set selected firmware {:?} on "
                                     "device {:?}",
                                     version, deviceID)));
  // An unchanged selection needs no new policy check, but the wait below still follows, so a
  // repeated request joins the deployment already under way.
  if (*changed) ctx_.deps.policyHandler->CheckPolicies({policy.ID}, {deviceID});
  return pollProgress(deviceID, version);
}

// Checks before it sleeps, so a state that is already decided returns at once. With 3 tries the
// order is check, sleep, check, sleep, check, sleep, give up; with 0 it gives up without a check.
UpgradeOutcome FirmwareDeployment::pollProgress(const std::string& deviceID,
                                                const std::string& version) {
  const int tries = ctx_.settings.maxNbrOfCheckProgressRetries;
  for (int i = 0; i < tries; ++i) {
    if (auto got = checkProgress(deviceID, version)) {
      // Adds the try, counted from 0, to the message and leaves the status as it is. A finished
      // upgrade has no error and passes unchanged.
      if (got->error)
        got->error = errors::Error::Wrap(
            *got->error,
            fmt::format("[pollProgress] failed on try number {} with a check progress interval "
                        "of {}",
                        i, text::FormatDuration(ctx_.settings.checkProgressInterval)));
      return *got;
    }
    // Not a failure: the selection is stored and the deployment goes on (or is concluded) at
    // the next start, where the task waits for it again.
    if (!ctx_.sleep(ctx_.settings.checkProgressInterval))
      return Failed(errors::Error::Of(types::ErrInterrupted, "[pollProgress] stopped"));
  }
  return Failed(errors::Error(fmt::format(
      "[pollProgress] failed to deduce state of firmware update for device {:?} after {} number "
      "of tries and gave up",
      deviceID, tries)));
}

// Looks at the device once. An empty result means undecided, so the caller should ask again; a
// failure to read the device is a decided outcome and ends the wait.
std::optional<UpgradeOutcome> FirmwareDeployment::checkProgress(const std::string& deviceID,
                                                                const std::string& version) {
  auto tx = ctx_.es.Begin(false);
  if (!tx) return Failed(errors::Error::Wrap(tx.error(), "failed to begin transaction"));
  types::Device d;
  auto got = tx->Get(deviceID, &d);
  // Nothing was written, so the transaction is closed before the result is examined and no return
  // below can leave it open.
  tx->MustRollback();
  if (!got) return Failed(errors::Error::Wrap(got.error(), "failed to get device"));
  // The version the device reports counts more than its deployment record, so a record still
  // marked failed doesn't spoil a reached target.
  if (d.FirmwareVersion == version)
    return UpgradeOutcome{types::TaskEndStatus::kDone, std::nullopt};
  // A record for another target says nothing about this request. States other than failed and
  // cancelled leave the outcome open.
  if (d.FirmwareDeploy && d.FirmwareDeploy->ToVersion == version) {
    if (d.FirmwareDeploy->State == types::FirmwareDeployState::kFailed)
      return Failed(errors::Error(
          fmt::format("[checkProgress] upgrade firmware failed for device {:?}", deviceID)));
    if (d.FirmwareDeploy->State == types::FirmwareDeployState::kCanceled)
      return UpgradeOutcome{
          types::TaskEndStatus::kCanceled,
          errors::Error(
              fmt::format("[checkProgress] upgrade firmware cancelled for device {:?}", deviceID))};
  }
  return std::nullopt;
}

// Picks a version from the device's selectable firmware. The picks rely on the list running from
// oldest to newest: the first match is taken as the lowest version and the last entry as the
// latest.
errors::Result<std::string> FirmwareDeployment::getVersionFromTrack(
    const std::string& deviceID, types::UpgradeFirmwareTaskPayloadTrack track) {
  auto d = devicesoftwaredeployer::getDeviceWithModel(ctx_, deviceID);
  const std::string current = d && d->FirmwareVersion ? *d->FirmwareVersion : "";
  if (!d || !utils::GetSemanticVersion(current))
    return errors::Failf(
        "[getVersionFromTrack] device {:?} does not contain a current semantic version {:?}",
        deviceID, current);
  auto list = d->SelectableFirmwareForDevice(
      false, true, devicesoftwaredeployer::GetRecommendedFirmwareRule(ctx_));
  using T = types::UpgradeFirmwareTaskPayloadTrack;
  // Checked before the empty list, so an unsupported track is named as such even for a device with
  // nothing to select. An unprintable value is shown in hex, e.g. 4 as \x04.
  if (track != T::kLTS && track != T::kLatest && track != T::kLatestLTS) {
    char c = static_cast<char>(track);
    return errors::Failf("[getVersionFromTrack] requested track '{}' is not supported",
                         std::isprint(static_cast<unsigned char>(c))
                             ? std::string(1, c)
                             : fmt::format("\\x{:02x}", static_cast<unsigned char>(c)));
  }
  if (list.empty())
    return errors::Failf("[getVersionFromTrack] device {:?} does not contain a selectable firmware",
                         deviceID);
  if (track == T::kLTS) {
    // Takes the first version in a supported category that isn't older than the current one, which
    // avoids a downgrade. With no match, control falls through to the last entry.
    for (const auto& f : list)
      if (f.Category != types::FirmwareSelectionCategory::kUnknown &&
          f.Category != types::FirmwareSelectionCategory::kNotSupported &&
          utils::CompareVersion(f.Version, current) >= 0)
        return f.Version;
  } else if (track == T::kLatestLTS) {
    // Searches from the newest end for a track whose name begins with LTS; rfind with position 0
    // can match at the start alone. Without a match the last entry is returned.
    for (auto it = list.rbegin(); it != list.rend(); ++it)
      if (it->Track.rfind("LTS", 0) == 0) return it->Version;
  }
  return list.back().Version;
}

}  // namespace devicesoftwaredeployer
