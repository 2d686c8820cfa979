// Desired firmware and desired applications of the site devices, stored in the device records.
#include "devicesoftwaredeployer/desired/desired.h"

#include <algorithm>

#include "base/log/log.h"
#include "base/text/text.h"
#include "devicesoftwaredeployer/context/queries.h"
#include "eventsource/codec.h"

namespace devicesoftwaredeployer {
namespace {

using Connections = std::vector<types::DevicePolicyConnection>;
using deviceinfoprovider::DeviceWithPolicies;

bool NonEmpty(const std::optional<std::string>& s) { return s && !s->empty(); }

// Collapses repeated connections to one ID, which lets the update handlers compare the sets before
// and after a policy change.
std::set<std::string> DeviceIDs(const types::Policy& p) {
  std::set<std::string> out;
  for (const auto& c : p.DeviceConnections.value_or(Connections{})) out.insert(c.DeviceID);
  return out;
}

// Recognises the error by its text, so the wording here must stay in step with what the store
// reports. If they diverge, the retry loops below treat a plain write conflict as a hard failure.
bool IsOptimisticLockError(const errors::Error& e) {
  return e.Message().find("optimistic lock error") != std::string::npos;
}

// The device as stored after an update; the empty record when it cannot be read.
types::Device ReReadAfterUpdate(eventsource::Handler& es, const std::string& id) {
  auto tx = es.MustBegin(false);
  types::Device d;
  auto got = tx.Get(id, &d);
  tx.MustRollback();
  if (!got) {
    logging::Infof("Failed to get device after updating desired deployments: {}, err: {}", id,
                   got.error());
    return types::Device{};
  }
  return d;
}

}  // namespace

// Sets the last check ten days back, well past the one-hour limit, so the first firmware check
// after start isn't held off.
DesiredVersions::DesiredVersions(Context& ctx)
    : ctx_(ctx),
      lastFirmwareCheck_(std::chrono::system_clock::now() - std::chrono::hours(24 * 10)) {
  using namespace std::chrono_literals;
  // The callback captures this, so the object has to stay at the same address and outlive the
  // batch.
  batch_ = batching::NewBatch(
      ctx_.settings.batchInterval.value_or(10s), 100, std::any(std::string()),
      [this](std::vector<batching::KeyWithData> items) { updateDesiredDULOs(items); },
      ctx_.settings.batchTimers);
}

void DesiredVersions::Stop() {
  if (batch_) batch_->Close();
}

// The set is kept in memory, so every device counts as untried again after a restart.
bool DesiredVersions::DesiredTries::neverTriedToSetDesired(const std::string& id) {
  std::lock_guard l(lock_);
  return !tries_.contains(id);
}

void DesiredVersions::DesiredTries::setHasTriedToSetDesired(const std::string& id) {
  std::lock_guard l(lock_);
  tries_.insert(id);
}

bool DesiredVersions::ModelsWithoutFirmware::Has(const std::string& hwid) {
  std::lock_guard l(lock_);
  return hwids_.contains(hwid);
}

// Passing false forgets the hardware ID, so if its model goes missing later it is waited for again
// instead of being read just once.
void DesiredVersions::ModelsWithoutFirmware::Set(const std::string& hwid, bool without) {
  std::lock_guard l(lock_);
  if (without) {
    hwids_.insert(hwid);
  } else {
    hwids_.erase(hwid);
  }
}

// Gives each listed device its next number, starting at 1, under one lock. Two passes with
// overlapping lists therefore can't interleave: one of them holds the newer number for all devices
// they share. A device listed twice is counted twice and keeps the second number.
std::map<std::string, std::uint32_t>
DesiredVersions::LatestRequestTracker::incrementMultipleDevicesLatestRequestID(
    const std::vector<deviceinfoprovider::DeviceWithPolicies>& list) {
  std::lock_guard l(lock_);
  std::map<std::string, std::uint32_t> out;
  for (const auto& d : list) out[d.Info.DeviceID] = ++requests_[d.Info.DeviceID];
  return out;
}

std::uint32_t DesiredVersions::LatestRequestTracker::getLatestDeviceRequestID(
    const std::string& id) {
  std::lock_guard l(lock_);
  auto it = requests_.find(id);
  // Zero stands for a device that was never numbered; it can't be confused with a first request,
  // which gets 1.
  return it == requests_.end() ? 0 : it->second;
}

// Works out and stores the firmware fields device by device, dropping a device once a newer pass
// has numbered it. Before the calculation it tries to complete the model, from the stored record
// or by waiting, because the desired firmware is computed only when a model is present.
void DesiredVersions::updateDesiredDeploymentsForFirmware(
    const std::string& reason, const std::vector<DeviceWithPolicies>& list) {
  const auto numbers = latestDeviceRequestIDFW_.incrementMultipleDevicesLatestRequestID(list);
  const auto rule = devicesoftwaredeployer::GetRecommendedFirmwareRule(ctx_);
  // The list may have been read before the catalogue stored a model's firmware, and this pass
  // may still be the latest one: the stored model counts, read once per model after the
  // numbers were taken, so that every write the pass could have missed is seen.
  std::map<std::string, std::optional<types::DeviceModel>> stored;
  auto storedWithFirmware =
      [&](const std::string& hwid) -> const std::optional<types::DeviceModel>& {
    // try_emplace reports whether the hardware ID is new to this pass. An empty result is cached
    // as well, so a model without firmware isn't read again for each of its devices.
    auto [it, fresh] = stored.try_emplace(hwid);
    if (fresh) {
      auto tx = ctx_.es.MustBegin(false);
      types::DeviceModel m;
      // A stored model counts only if it has firmware; one without leaves the entry empty, the
      // same as a missing model.
      if (tx.Get(hwid, &m) && m.Firmware) it->second = std::move(m);
      tx.MustRollback();
    }
    return it->second;
  };
  for (const auto& given : list) {
    DeviceWithPolicies d = given;
    const std::string& id = d.Info.DeviceID;
    if (!d.Info.PartOfSite() || !NonEmpty(d.Info.HardwareID)) continue;
    // The device came with a model that lacks firmware. If the stored one doesn't have it either,
    // the device goes on with the model it has, and there is no wait in this case.
    if (d.Info.Model && !d.Info.Model->Firmware) {
      if (const auto& m = storedWithFirmware(*d.Info.HardwareID)) d.Info.Model = *m;
    }
    if (!d.Info.Model) {
      // A model is waited for once (hours for a large site of a model without firmware).
      const std::string& hwid = *d.Info.HardwareID;
      // Only the first device of an unknown model pays for the wait. With 500 devices and a
      // timeout of 10 seconds, that is one wait of 10 seconds instead of 500 in a row. The value
      // is a copy, so moving it out below doesn't empty the cached entry.
      std::optional<types::DeviceModel> m =
          modelsWithoutFirmware_.Has(hwid)
              ? storedWithFirmware(hwid)
              : ensureDeviceModelFirmwareIsSet(ctx_, hwid, ctx_.settings.waitForDeviceModelTimeout);
      modelsWithoutFirmware_.Set(hwid, !m);
      if (m) {
        d.Info.Model = std::move(*m);
      } else {
        logging::Warnf("Could not find DeviceModel with firmware set for device: {}",
                       text::Quote(id));
      }
    }
    // Checked after the model has been settled, since the wait gives newer passes time to start.
    // If this pass holds 7 and the tracker now says 8, the device is left to the newer pass.
    const std::uint32_t mine = numbers.at(id);
    if (const std::uint32_t latest = latestDeviceRequestIDFW_.getLatestDeviceRequestID(id);
        mine != latest) {
      logging::Debugf(
          "[{}] Skipping setting desired FW since this request ID ({}) is not the same as the "
          "latest one ({})",
          id, mine, latest);
      continue;
    }
    types::Device patch;
    patch.DeviceID = id;
    // Without a model DesiredFirmware stays unset in the patch, but the firmware information and
    // the unsupported flag are still written.
    if (d.Info.Model) patch.DesiredFirmware = getDesiredFirmware(reason, d);
    auto info = getFirmwareInfo(rule, d.Info);
    patch.FirmwareInformation =
        types::FirmwareInformation{info.track, info.isLatest, info.latestVersion, info.isUnknown};

    // Opened after the calculations and closed for each device in turn, so no write transaction
    // stays open while another device waits for its model.
    auto tx = ctx_.es.MustBegin(true);
    types::Device stored;
    if (!tx.Get(id, &stored)) {
      tx.MustRollback();
      continue;
    }
    // Based on the record just read, so the parts of Firmware not set here are carried over. An
    // earlier RecommendedSelectable also stays if the list below has no recommended entry.
    types::Firmware fw = stored.Firmware.value_or(types::Firmware{});
    for (auto& f : d.Info.SelectableFirmwareForDevice(false, false, rule)) {
      if (f.Category == types::FirmwareSelectionCategory::kRecommended) {
        fw.RecommendedSelectable = std::move(f);
        break;
      }
    }
    fw.IsUnsupported = d.Info.HasUnsupportedFirmware();
    patch.Firmware = fw;
    tx.MustPut(patch);
    tx.MustCommit();
    devicesTriedDesiredFW_.setHasTriedToSetDesired(id);
  }
}

// Turns the policy's rule into a concrete version for the device. An empty result covers a missing
// policy, a missing hardware ID and a failed calculation alike; only the log tells them apart.
std::optional<types::DesiredFirmware> DesiredVersions::getDesiredFirmware(
    const std::string& reason, const DeviceWithPolicies& d) {
  if (!d.FirmwarePolicySettings) return std::nullopt;
  const std::string& id = d.Info.DeviceID;
  if (!NonEmpty(d.Info.HardwareID)) {
    logging::Warnf("Device: {} has no HardwareID when updating desired firmware, aborting",
                   text::Quote(id));
    return std::nullopt;
  }
  const auto rule = devicesoftwaredeployer::GetRecommendedFirmwareRule(ctx_);
  const auto& type = d.FirmwarePolicySettings->FirmwarePolicyRule;
  auto got = d.Info.DesiredFirmwareForDevice(type, rule);
  auto details = [&](const std::string& message) {
    return fmt::format(
        "{}. DeviceID: {} HardwareID: {} CurrentFirmware: {} PolicyType: {} Reason: {}", message,
        text::Quote(id), text::Quote(d.Info.HardwareID.value_or("")),
        text::Quote(d.Info.FirmwareVersion.value_or("")), text::Quote(type.DisplayName()),
        text::Quote(reason));
  };
  if (!got) {
    // Having no version that fits the rule is expected and logged quietly, while other errors are
    // raised to warnings.
    if (got.error().Is(types::ErrNoMatchingDesiredFirmware)) {
      logging::Debugf("{}", details("Setting desired firmware version to: nil"));
    } else {
      logging::Warnf("{}", details(fmt::format("Error when calculating desired firmware err: {}",
                                               got.error().Message())));
    }
    return std::nullopt;
  }
  logging::Debugf("{}", details("Setting desired firmware version to: " + got->Version));
  return got->ToSelectableFirmware().DesiredFirmware();
}

// Reports how the current version stands against the newest one, overall and on its own track.
// With 3.1 on track X followed by 4.0 on track Y, a device at 3.1 on X is not the latest overall,
// yet is the latest of its track. Without a hardware ID, selectable versions or a current track,
// everything is reported as unknown.
DesiredVersions::FirmwareInfoResult DesiredVersions::getFirmwareInfo(
    const types::RecommendedFirmwareRule& rule, const types::DeviceWithModel& device) {
  FirmwareInfoResult unknown{std::nullopt, false, std::nullopt, true};
  if (!NonEmpty(device.HardwareID)) return unknown;
  auto list = device.SelectableFirmwareForDevice(false, false, rule);
  if (list.empty()) return unknown;
  // The last entry serves as the newest version, which holds only while the list is in ascending
  // order.
  const std::string latest = list.back().Version;
  const std::string current = device.FirmwareVersion.value_or("");
  const std::string track = device.GetCurrentFirmwareTrack();
  if (track.empty()) return unknown;
  FirmwareInfoResult out{std::nullopt, current == latest, latest, false};
  // Searching from the end finds the newest entry of the track first. With no such entry the track
  // part stays empty, although the overall comparison is still returned.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (it->Track == track) {
      out.track = types::FirmwareTrack{track, current == it->Version, it->Version};
      break;
    }
  }
  return out;
}

// An untried device is refreshed at once; a tried one only when more than an hour has passed since
// the last refresh for any device. The lock is kept for the whole refresh, so later callers wait
// and then see the updated time. If the record can't be read back, the caller gets an empty
// device.
types::Device DesiredVersions::updateDesiredDeploymentsIfCheckIntervalPassedForFirmware(
    const types::Device& device) {
  if (!NonEmpty(device.HardwareID) || !NonEmpty(device.FirmwareVersion)) return device;
  std::lock_guard l(firmwareCheckLock_);
  const auto now = std::chrono::system_clock::now();
  if (!devicesTriedDesiredFW_.neverTriedToSetDesired(device.DeviceID) &&
      now - lastFirmwareCheck_ <= std::chrono::hours(1)) {
    return device;
  }
  lastFirmwareCheck_ = now;
  if (auto dwm = devicesoftwaredeployer::getDeviceWithModel(ctx_, device.DeviceID)) {
    updateDesiredDeploymentsForFirmware("passed check interval",
                                        devicesoftwaredeployer::DevicesWithPolicies(ctx_, {*dwm}));
  }
  // Needed besides the mark made during the update, as a device that couldn't be loaded or was
  // skipped there would otherwise count as untried on every call.
  devicesTriedDesiredFW_.setHasTriedToSetDesired(device.DeviceID);
  return ReReadAfterUpdate(ctx_.es, device.DeviceID);
}

// Sends the device through the batch and waits for the trigger, unless it was tried before and its
// remembered list covers all requested IDs. With [5, 6] remembered, a request for {6} returns the
// device as given, while {6, 7} waits. An empty request from a tried device also returns at once.
types::Device DesiredVersions::maybeUpdateDesiredDeploymentsDULO(
    const std::vector<std::int64_t>& app_ids, const types::Device& device) {
  if (!NonEmpty(device.HardwareID) || !NonEmpty(device.FirmwareVersion)) return device;
  if (!devicesTriedDesiredDULO_.neverTriedToSetDesired(device.DeviceID)) {
    if (app_ids.empty()) return device;
    std::lock_guard l(lastDeviceAppsRequestLock_);
    auto it = lastDeviceAppsRequest_.find(device.DeviceID);
    if (it != lastDeviceAppsRequest_.end() &&
        std::all_of(app_ids.begin(), app_ids.end(), [&](std::int64_t id) {
          return std::find(it->second.begin(), it->second.end(), id) != it->second.end();
        })) {
      return device;
    }
  }
  // What the policies ask for is remembered, not what the device asked for. It is read before the
  // wait, so an application added to a policy during it still leads to a new batch later.
  std::vector<std::int64_t> asked;
  if (auto dwm = devicesoftwaredeployer::getDeviceWithModel(ctx_, device.DeviceID)) {
    auto dwp = devicesoftwaredeployer::DevicesWithPolicies(ctx_, {*dwm});
    if (!dwp.empty() && dwp[0].ApplicationPolicySettings) {
      asked = dwp[0].ApplicationPolicySettings->Applications;
    }
  }
  // Taken before adding the device, so a trigger that follows the addition immediately isn't
  // missed.
  auto signal = batch_->WaitUntilTrigger();
  batch_->Add(device.DeviceID);
  while (!signal->WaitFor(std::chrono::milliseconds(500))) {
    // Leaves without recording anything, so the device stays as untried as it was before the call.
    if (ctx_.stop.stop_requested()) return device;
  }
  devicesTriedDesiredDULO_.setHasTriedToSetDesired(device.DeviceID);
  {
    std::lock_guard l(lastDeviceAppsRequestLock_);
    lastDeviceAppsRequest_[device.DeviceID] = asked;
  }
  return ReReadAfterUpdate(ctx_.es, device.DeviceID);
}

void DesiredVersions::addToDesiredApplicationBatch(const std::vector<std::string>& ids) {
  // The batch is not touched for an empty list.
  if (!ids.empty()) batch_->AddMultiple(ids);
}

// Runs as the batch callback set up in the constructor. All devices of a batch share one write
// transaction, opened only once their software information has been obtained. A failure before
// that point ends the batch without a write; a failed put is logged by setDesiredDeploymentsDULO
// and the others still go on.
void DesiredVersions::updateDesiredDULOs(const std::vector<batching::KeyWithData>& items) {
  std::vector<std::string> ids;
  ids.reserve(items.size());
  for (const auto& it : items) ids.push_back(it.Key);
  auto devices = devicesoftwaredeployer::DevicesWithPolicies(ctx_, devicesWithModels(ctx_, ids));
  if (auto st = ctx_.deviceInfo->GetDeviceSwInfo(devices); !st) {
    logging::Warnf("Failed to obtain desired deployments for {} devices: {}", items.size(),
                   st.error());
    return;
  }
  auto tx = ctx_.es.Begin(true);
  if (!tx) {
    logging::Errorf("Failed to start transaction: {}", tx.error());
    return;
  }
  // Built once per batch in place of a policy scan per device. It is read in the same transaction
  // as the writes.
  std::set<std::string> in_policy;
  if (auto all = tx->ValueMap<types::Policy>(); !all) {
    logging::Warnf("Failed to get all policies: {}", all.error());
  } else {
    for (const auto& [pid, p] : *all) {
      if (!p.Settings || !p.Settings->ApplicationDeploy) continue;
      for (const auto& c : p.DeviceConnections.value_or(Connections{}))
        in_policy.insert(c.DeviceID);
    }
  }
  for (const auto& d : devices) setDesiredDeploymentsDULO(*tx, d, &in_policy);
  if (auto st = tx->Commit(); !st) logging::Errorf("Failed to commit transaction: {}", st.error());
}

// The caller owns the transaction and commits it. An empty stored list means no desired
// applications were found, whereas an unset field in the patch means the device had a list but is
// in no application policy.
void DesiredVersions::setDesiredDeploymentsDULO(
    eventsource::Transaction& tx, const DeviceWithPolicies& d,
    const std::set<std::string>* in_application_policy) {
  const auto& info = d.Info;
  if (info.DesiredApplications && !info.DesiredApplications->empty()) {
    for (const auto& a : *info.DesiredApplications) {
      logging::Debugf("[{}] Setting desired application: ID {}, Version {}", info.DeviceID, a.ID,
                      text::Quote(a.Version));
    }
  } else {
    logging::Debugf("[{}] No desired application versions found for version {} and hardware ID {}",
                    info.DeviceID, info.FirmwareVersion.value_or(""), info.HardwareID.value_or(""));
  }
  types::Device stored;
  if (auto got = tx.Get(info.DeviceID, &stored); !got) {
    logging::Infof("[{}] Failed to get device during desired update, aborting: {}", info.String(),
                   got.error());
    return;
  }
  types::Device patch;
  patch.DeviceID = info.DeviceID;
  if (info.DesiredApplications) {
    // Passing null makes this function read the policies itself, which costs a full scan per
    // device; the batch passes its ready set.
    const bool connected = in_application_policy
                               ? in_application_policy->contains(info.DeviceID)
                               : !getDeviceApplicationDeployPolicies(tx, info.DeviceID).empty();
    if (connected) {
      auto list = *info.DesiredApplications;
      // The same applications are stored in the same order by name, however they arrive; the
      // stable sort keeps equal names as they were.
      std::stable_sort(list.begin(), list.end(),
                       [](const auto& a, const auto& b) { return a.Name < b.Name; });
      patch.DesiredApplications = std::move(list);
    }
  } else {
    patch.DesiredApplications = std::vector<types::DesiredApplication>{};
  }
  if (auto st = tx.Put(patch); !st) {
    logging::Warnf("[{}] Failed to put device when updating desired deployments: {}", info.String(),
                   st.error());
  }
}

// Compares the connected devices before and after. Going from {A, B} to {B, C}, C is new, so the
// firmware fields are recomputed for all site devices, not just for C; afterwards A is cleared.
// When devices are only removed, nothing is recomputed.
void DesiredVersions::handleFirmwareDeployUpdated(const types::Policy& before,
                                                  const types::Policy& after) {
  const auto was = DeviceIDs(before);
  const auto now = DeviceIDs(after);
  const bool added =
      std::any_of(now.begin(), now.end(), [&](const std::string& id) { return !was.contains(id); });
  if (added) {
    updateDesiredDeploymentsForFirmware(
        "device(s) being added to firmware policy",
        devicesoftwaredeployer::DevicesWithPolicies(
            ctx_, devicesoftwaredeployer::allSiteDevicesWithModels(ctx_)));
  }
  for (const auto& c : before.DeviceConnections.value_or(Connections{})) {
    if (!now.contains(c.DeviceID)) clearDesiredVersion(c.DeviceID);
  }
}

// Clears the firmware fields of all devices of the removed policy in a single transaction,
// committed at the end. Devices that can't be read are left out.
void DesiredVersions::handleFirmwareDeployRemoved(const types::Policy& before) {
  auto tx = ctx_.es.MustBegin(true);
  for (auto d : policyDevicesTx(tx, before.DeviceConnections.value_or(Connections{}))) {
    for (;;) {
      // The resets sit inside the loop because the re-read after a conflict brings the stored
      // values back.
      d.DesiredFirmware.reset();
      d.FirmwareDeploy.reset();
      auto st = tx.ReplaceOptimistic(d);
      if (st) break;
      // Only a version conflict is worth another attempt; any other failure ends in a panic,
      // unlike in clearDesiredVersion, which logs it and gives up on the one device.
      if (!IsOptimisticLockError(st.error())) {
        logging::Panicf("[{}] Failed to replace device in database: {}", d.DeviceID, st.error());
      }
      if (auto got = tx.Get(d.DeviceID, &d); !got) {
        logging::Warnf("[{}] Failed to get device from database: {}", d.DeviceID, got.error());
        break;
      }
    }
  }
  tx.MustCommit();
}

// Clears one device in its own transaction. Each attempt starts from a fresh record, so changes
// made by whoever won a conflict are kept and only the two firmware fields are dropped. There is
// no limit on the number of attempts.
void DesiredVersions::clearDesiredVersion(const std::string& id) {
  auto tx = ctx_.es.MustBegin(true);
  for (;;) {
    types::Device d;
    if (auto got = tx.Get(id, &d); !got) {
      logging::Warnf("[{}] Failed to get device from database: {}", id, got.error());
      tx.MustRollback();
      return;
    }
    d.DesiredFirmware.reset();
    d.FirmwareDeploy.reset();
    auto st = tx.ReplaceOptimistic(d);
    if (st) break;
    if (!IsOptimisticLockError(st.error())) {
      logging::Errorf("[{}] Failed to replace device in database: {}", id, st.error());
      tx.MustRollback();
      return;
    }
  }
  tx.MustCommit();
}

// Follows the same read, clear and replace cycle as clearDesiredVersion, but every failure,
// including begin, rollback and commit, is logged as a warning and ends the call instead of going
// through the Must variants.
void DesiredVersions::clearDesiredApplications(const std::string& id) {
  auto tx = ctx_.es.Begin(true);
  if (!tx) {
    logging::Warnf("Failed to start database transaction: {}", tx.error());
    return;
  }
  for (;;) {
    types::Device d;
    if (auto got = tx->Get(id, &d); !got) {
      logging::Warnf("[{}] Failed to get device from database: {}", id, got.error());
      if (auto rb = tx->Rollback(); !rb) {
        logging::Warnf("Failed to rollback database transaction: {}", rb.error());
      }
      return;
    }
    // Leaves the field unset, which differs from the empty list stored when a lookup finds no
    // desired applications.
    d.DesiredApplications.reset();
    auto st = tx->ReplaceOptimistic(d);
    if (st) break;
    if (!IsOptimisticLockError(st.error())) {
      logging::Warnf("[{}] Failed to replace device in database: {}", id, st.error());
      if (auto rb = tx->Rollback(); !rb) {
        logging::Warnf("Failed to rollback database transaction: {}", rb.error());
      }
      return;
    }
  }
  if (auto st = tx->Commit(); !st)
    logging::Warnf("Failed to commit database transaction: {}", st.error());
}

// Devices that left the policy are cleared before the call returns, while new ones are only queued
// and get their applications when the batch triggers. From {A, B} to {B, C}, A is cleared and C is
// queued.
void DesiredVersions::handleApplicationDeployUpdated(const types::Policy& before,
                                                     const types::Policy& after) {
  const auto was = DeviceIDs(before);
  const auto now = DeviceIDs(after);
  for (const auto& id : was) {
    if (!now.contains(id)) clearDesiredApplications(id);
  }
  std::vector<std::string> added;
  for (const auto& id : now) {
    if (!was.contains(id)) added.push_back(id);
  }
  addToDesiredApplicationBatch(added);
}

// Each device is cleared in a transaction of its own, so a failure for one doesn't undo or stop
// the others.
void DesiredVersions::handleApplicationDeployRemoved(const types::Policy& p) {
  for (const auto& c : p.DeviceConnections.value_or(Connections{}))
    clearDesiredApplications(c.DeviceID);
}

}  // namespace devicesoftwaredeployer
