// Firmware selection: the version a site device is to receive and its pending deployment.
#include <fmt/format.h>

#include "devices/handler.h"

namespace devices {

// An error means the device, its model or the version does not fit. False means the device cannot
// take a choice now (outside the site, unreachable, credentials not working, or a deployment
// ongoing), and nothing is written. True means the change was put into tx, which the caller must
// still commit.
errors::Result<bool> Handler::SetSelectedFirmwaresTx(eventsource::Transaction& tx,
                                                     const std::string& id,
                                                     const std::string& version) {
  auto d = GetDeviceTx(tx, id);
  if (!d) return errors::Fail("device not found");
  if (!d->PartOfSite() || d->NetworkStatus != types::NetworkStatus::kReachable ||
      !d->CredentialsStatusOK()) {
    return false;
  }
  if (!d->HardwareID)
    return errors::Fail("device model cannot be found because hardwardID is empty");
  types::DeviceModel model;
  if (!tx.TryGet(*d->HardwareID, &model)) {
    return errors::Failf("failed to get device model for device with id: {} and hardwareID {}", id,
                         *d->HardwareID);
  }
  if (!model.Firmware) return errors::Fail("devicemodel has no firmware");
  if (model.Firmware->Final.empty()) return errors::Fail("device has no selectable firmware");
  if (d->FirmwareDeploy && d->FirmwareDeploy->IsOngoing()) return false;

  // The device part is assigned through the base reference and the model added beside it, because
  // the selection below works on both together. The two records come from the same transaction.
  types::DeviceWithModel dm;
  static_cast<types::Device&>(dm) = *d;
  dm.Model = model;
  auto selectable =
      dm.SelectableFirmwareForDevice(true, false, types::RecommendedFirmwareRule::kLTS);
  auto entry = std::find_if(selectable.begin(), selectable.end(),
                            [&](const auto& s) { return s.Version == version; });
  if (entry == selectable.end()) {
    return errors::Fail("selected firmware does not match a SelectableFirmware");
  }
  types::Device change;
  change.DeviceID = id;
  // Starting from the stored firmware record keeps its other fields, such as
  // HasAvailableRecommendedUpgrade, when Selected is replaced. A device without one starts from an
  // empty record.
  change.Firmware = d->Firmware.value_or(types::Firmware{});
  change.Firmware->Selected = *entry;
  types::FirmwareDeploy deploy;
  deploy.FromVersion = d->FirmwareVersion;
  deploy.ToVersion = version;
  deploy.FirmwareCategory = entry->Category;
  deploy.State = types::FirmwareDeployState::kPending;
  deploy.StateChanged = es_.Now();
  change.FirmwareDeploy = deploy;
  if (auto s = tx.Put(change); !s) return errors::Wrap(s.error(), "failed to put updated device");
  return true;
}

errors::Result<bool> Handler::SetSelectedFirmwares(const std::string& id,
                                                   const std::string& version) {
  auto tx = es_.MustBegin(true);
  auto changed = SetSelectedFirmwaresTx(tx, id, version);
  // This tests the Result, not the bool inside it. A refusal (false) therefore goes on to the
  // commit with nothing written, and only an error rolls back.
  if (!changed) {
    tx.MustRollback();
    return errors::Wrap(changed.error(), "[SetSelectedFirmwares] could not set selected firmware");
  }
  tx.MustCommit();
  return *changed;
}

}  // namespace devices
