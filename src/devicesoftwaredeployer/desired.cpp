// Desired firmware and desired applications of the site devices, stored in the device records.
#include <algorithm>
#include <set>

#include "devicesoftwaredeployer/dsddbsettings/dsddbsettings.h"
#include "devicesoftwaredeployer/handler.h"
#include "pkg/log/log.h"
#include "pkg/text/text.h"

namespace devicesoftwaredeployer {
namespace {

using Connections = std::vector<types::DevicePolicyConnection>;
using deviceinfoprovider::DeviceWithPolicies;

// Treats an absent optional and an empty string alike, so callers needn't test for both forms of a
// missing hardware ID or firmware version.
bool NonEmpty(const std::optional<std::string>& s) { return s && !s->empty(); }

// A policy with no DeviceConnections at all counts as having an empty list, so the answer is false
// rather than an access to an absent optional.
bool ConnectedTo(const types::Policy& p, const std::string& id) {
  for (const auto& c : p.DeviceConnections.value_or(Connections{})) {
    if (c.DeviceID == id) return true;
  }
  return false;
}

// The device as stored after an update; the empty record when it cannot be read.
types::Device ReReadAfterUpdate(eventsource::Handler& es, const std::string& id) {
  auto tx = es.MustBegin(false);
  types::Device d;
  auto got = tx.Get(id, &d);
  // The transaction was opened just for reading, so it is rolled back before the result is looked
  // at; both the success and the failure path then leave nothing open.
  tx.MustRollback();
  if (!got) {
    logging::Infof("Failed to get device after updating desired deployments: {}, err: {}", id,
                   got.error());
    return types::Device{};
  }
  return d;
}

}  // namespace

// Reads the policies once and sorts them into two lists, firmware first and applications second. A
// policy carrying both settings lands in both lists. If the transaction or the read fails, both
// lists are empty, which callers can't tell apart from a site without policies.
std::pair<std::vector<types::Policy>, std::vector<types::Policy>>
Handler::allFirmwareAndApplicationPolicies() {
  std::vector<types::Policy> firmware, applications;
  auto tx = es_.Begin(false);
  if (!tx) {
    logging::Errorf("Failed to start transaction: {}", tx.error());
    return {};
  }
  auto all = tx->ValueMap<types::Policy>();
  tx->MustRollback();
  if (!all) {
    logging::Warnf("Failed to get all policies: {}", all.error());
    return {};
  }
  // Listing order: the store's key order, stable between calls.
  for (const auto& [id, p] : *all) {
    if (!p.Settings) continue;
    if (p.Settings->FirmwareDeploy) firmware.push_back(p);
    if (p.Settings->ApplicationDeploy) applications.push_back(p);
  }
  return {firmware, applications};
}

// Joins devices with the settings of the policies they are connected to, using two maps keyed by
// device ID instead of scanning the policies for each device. Devices without a hardware ID or
// firmware version are dropped, so the result may be shorter than the input and positions don't
// correspond.
std::vector<DeviceWithPolicies> Handler::DevicesWithPolicies(
    const std::vector<types::DeviceWithModel>& devices) {
  auto [firmware, applications] = allFirmwareAndApplicationPolicies();
  // Indexed once: a site holds thousands of connections.
  std::map<std::string, types::FirmwareDeploySetting> firmwareOf;
  for (const auto& p : firmware) {
    for (const auto& c : p.DeviceConnections.value_or(Connections{})) {
      // emplace leaves an existing entry alone, so when a device is connected to two firmware
      // policies the one listed first wins. getDeviceFirmwareDeployPolicy also takes the first
      // match, and the two have to agree.
      firmwareOf.emplace(c.DeviceID, *p.Settings->FirmwareDeploy);
    }
  }
  std::map<std::string, std::vector<std::int64_t>> appsOf;
  for (const auto& p : applications) {
    for (const auto& c : p.DeviceConnections.value_or(Connections{})) {
      auto& list = appsOf[c.DeviceID];
      for (auto id : p.Settings->ApplicationDeploy->Applications) {
        // Merges the applications of several policies without duplicates, in order of first
        // appearance: policies asking for [1, 2] and [2, 3] give the device [1, 2, 3].
        if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
      }
    }
  }
  std::vector<DeviceWithPolicies> out;
  for (const auto& d : devices) {
    if (!NonEmpty(d.HardwareID) || !NonEmpty(d.FirmwareVersion)) continue;
    DeviceWithPolicies dwp;
    dwp.Info = d;
    if (auto f = firmwareOf.find(d.DeviceID); f != firmwareOf.end()) {
      dwp.FirmwarePolicySettings = f->second;
    }
    // Set even for a device in no application policy, which then gets an empty Applications list
    // rather than an absent setting.
    types::ApplicationDeploySetting apps;
    if (auto a = appsOf.find(d.DeviceID); a != appsOf.end()) apps.Applications = a->second;
    dwp.ApplicationPolicySettings = std::move(apps);
    out.push_back(std::move(dwp));
  }
  return out;
}

// Computes and stores the firmware fields of each listed device, one write transaction per device.
// Request numbers are taken for the whole list up front, and a device is skipped if a later pass
// has taken a newer number for it by the time its turn comes, so a slow pass doesn't overwrite
// fresher results.
void Handler::updateDesiredDeploymentsForFirmware(const std::string& reason,
                                                  const std::vector<DeviceWithPolicies>& list) {
  const auto numbers = latestDeviceRequestIDFW_.incrementMultipleDevicesLatestRequestID(list);
  const auto rule = GetRecommendedFirmwareRule();
  for (const auto& given : list) {
    DeviceWithPolicies d = given;
    const std::string& id = d.Info.DeviceID;
    // Devices outside the site, and those without a hardware ID, get no write from this pass. The
    // check also makes the dereference of HardwareID below valid.
    if (!d.Info.PartOfSite() || !NonEmpty(d.Info.HardwareID)) continue;
    if (!d.Info.Model) {
      // This may block for up to waitForDeviceModelTimeout. When no model turns up the device is
      // still processed, just without a desired firmware.
      if (auto m = ensureDeviceModelFirmwareIsSet(*d.Info.HardwareID,
                                                  settings_.waitForDeviceModelTimeout)) {
        d.Info.Model = std::move(*m);
      } else {
        logging::Warnf("Could not find DeviceModel with firmware set for device: {}",
                       text::Quote(id));
      }
    }
    // Compared after the possible wait for the model, since that is when a newer pass is most
    // likely to have started. For example, with number 4 taken here and 5 handed out meanwhile, 4
    // != 5 and the device is left to the pass holding 5.
    const std::uint32_t mine = numbers.at(id);
    if (const std::uint32_t latest = latestDeviceRequestIDFW_.getLatestDeviceRequestID(id);
        mine != latest) {
      logging::Debugf(
          "[{}] Skipping setting desired FW since this request ID ({}) is not the same as the "
          "latest one ({})",
          id, mine, latest);
      continue;
    }
    // Holds the device ID and the fields computed here, not a copy of the whole device.
    // DesiredFirmware stays unset without a model, while the firmware information is filled in
    // either way.
    types::Device patch;
    patch.DeviceID = id;
    if (d.Info.Model) patch.DesiredFirmware = getDesiredFirmware(reason, d);
    auto info = getFirmwareInfo(rule, d.Info);
    patch.FirmwareInformation =
        types::FirmwareInformation{info.track, info.isLatest, info.latestVersion, info.isUnknown};

    auto tx = es_.MustBegin(true);
    types::Device stored;
    // The stored record is read inside the write transaction, after the slow work. A device that
    // can no longer be read is skipped, and the rest of the list goes on.
    if (!tx.Get(id, &stored)) {
      tx.MustRollback();
      continue;
    }
    // Starts from the stored Firmware so that its other fields survive; just RecommendedSelectable
    // and IsUnsupported are changed below. If the selectable list has no recommended entry, the
    // stored RecommendedSelectable is kept.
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
    // Marked after the commit, so a device skipped above isn't recorded by this pass as tried.
    devicesTriedDesiredFW_.setHasTriedToSetDesired(id);
  }
}

// Applies the rule of the device's firmware policy to the versions available to it. Returns
// nothing when the device has no firmware policy, lacks a hardware ID, or the calculation yields
// no version.
std::optional<types::DesiredFirmware> Handler::getDesiredFirmware(const std::string& reason,
                                                                  const DeviceWithPolicies& d) {
  if (!d.FirmwarePolicySettings) return std::nullopt;
  const std::string& id = d.Info.DeviceID;
  if (!NonEmpty(d.Info.HardwareID)) {
    logging::Warnf("Device: {} has no HardwareID when updating desired firmware, aborting",
                   text::Quote(id));
    return std::nullopt;
  }
  const auto rule = GetRecommendedFirmwareRule();
  const auto& type = d.FirmwarePolicySettings->FirmwarePolicyRule;
  auto got = d.Info.DesiredFirmwareForDevice(type, rule);
  auto details = [&](const std::string& message) {
    return fmt::format("{}. DeviceID: {} HardwareID: {} CurrentFirmware: {} PolicyType: {} Reason: {}",
                       message, text::Quote(id), text::Quote(d.Info.HardwareID.value_or("")),
                       text::Quote(d.Info.FirmwareVersion.value_or("")),
                       text::Quote(type.DisplayName()), text::Quote(reason));
  };
  if (!got) {
    // No matching version is an ordinary outcome and is logged at debug level; other errors are
    // warnings. Both end in the same empty result.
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

// Compares the current version with the newest selectable one, overall and within the device's own
// track. For example, with 1.0 and 1.2 on track A, then 2.0 on track B, a device at 1.2 on track A
// gets latestVersion 2.0 and isLatest false, while its track entry says 1.2 is the latest.
Handler::FirmwareInfoResult Handler::getFirmwareInfo(const types::RecommendedFirmwareRule& rule,
                                                     const types::DeviceWithModel& device) {
  FirmwareInfoResult unknown{std::nullopt, false, std::nullopt, true};
  if (!NonEmpty(device.HardwareID)) return unknown;
  auto list = device.SelectableFirmwareForDevice(false, false, rule);
  if (list.empty()) return unknown;
  // Takes the last entry as the newest, so the result depends on the list being ordered from
  // oldest to newest.
  const std::string latest = list.back().Version;
  const std::string current = device.FirmwareVersion.value_or("");
  const std::string track = device.GetCurrentFirmwareTrack();
  if (track.empty()) return unknown;
  FirmwareInfoResult out{std::nullopt, current == latest, latest, false};
  // Walks backwards so the first hit is the newest version of the track. If no entry has that
  // track, track stays empty but isUnknown is still false.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (it->Track == track) {
      out.track = types::FirmwareTrack{track, current == it->Version, it->Version};
      break;
    }
  }
  return out;
}

// Refreshes the firmware fields at most about once an hour, unless this device has never been
// tried. The time of the last check is shared by all devices, so a refresh for one also holds back
// others already tried: after a check at 12:00, a tried device asking at 12:30 is returned as
// passed in.
types::Device Handler::updateDesiredDeploymentsIfCheckIntervalPassedForFirmware(
    const types::Device& device) {
  if (!NonEmpty(device.HardwareID) || !NonEmpty(device.FirmwareVersion)) return device;
  // Held through the whole refresh, including any wait for a model, so that concurrent callers
  // can't all find the interval expired and repeat the work.
  std::lock_guard l(firmwareCheckLock_);
  const auto now = std::chrono::system_clock::now();
  if (!devicesTriedDesiredFW_.neverTriedToSetDesired(device.DeviceID) &&
      now - lastFirmwareCheck_ <= std::chrono::hours(1)) {
    return device;
  }
  lastFirmwareCheck_ = now;
  if (auto dwm = getDeviceWithModel(device.DeviceID)) {
    updateDesiredDeploymentsForFirmware("passed check interval", DevicesWithPolicies({*dwm}));
  }
  // Also marks devices that couldn't be loaded or were skipped, otherwise each call for them would
  // bypass the hourly limit.
  devicesTriedDesiredFW_.setHasTriedToSetDesired(device.DeviceID);
  return ReReadAfterUpdate(es_, device.DeviceID);
}

// Blocks until the batch containing this device has been triggered, then returns the re-read
// record. A device already tried waits again just when it asks for an application outside the
// remembered list: with [10, 20] remembered, {10} returns at once and {10, 30} goes to the batch.
types::Device Handler::maybeUpdateDesiredDeploymentsDULO(const std::vector<std::int64_t>& app_ids,
                                                         const types::Device& device) {
  if (!NonEmpty(device.HardwareID) || !NonEmpty(device.FirmwareVersion)) return device;
  if (!devicesTriedDesiredDULO_.neverTriedToSetDesired(device.DeviceID)) {
    if (app_ids.empty()) return device;
    // The guard ends with this block, so the lock isn't held during the long wait for the batch.
    std::lock_guard l(lastDeviceAppsRequestLock_);
    auto it = lastDeviceAppsRequest_.find(device.DeviceID);
    if (it != lastDeviceAppsRequest_.end() &&
        std::all_of(app_ids.begin(), app_ids.end(), [&](std::int64_t id) {
          return std::find(it->second.begin(), it->second.end(), id) != it->second.end();
        })) {
      return device;
    }
  }
  // Collected before the wait. If a policy gains an application in the meantime, the remembered
  // list lacks it, and a later request for it goes through the batch again.
  std::vector<std::int64_t> asked;
  if (auto dwm = getDeviceWithModel(device.DeviceID)) {
    auto dwp = DevicesWithPolicies({*dwm});
    if (!dwp.empty() && dwp[0].ApplicationPolicySettings) {
      asked = dwp[0].ApplicationPolicySettings->Applications;
    }
  }
  // The signal is obtained before the device is added; in the opposite order, a trigger set off by
  // the addition could pass before anyone is waiting for it.
  auto signal = batch_->WaitUntilTrigger();
  batch_->Add(device.DeviceID);
  // Waits in half-second slices so a stop request is noticed. On stop the device isn't marked as
  // tried and no list is remembered.
  while (!signal->WaitFor(std::chrono::milliseconds(500))) {
    if (stop_.stop_requested()) return device;
  }
  devicesTriedDesiredDULO_.setHasTriedToSetDesired(device.DeviceID);
  {
    std::lock_guard l(lastDeviceAppsRequestLock_);
    lastDeviceAppsRequest_[device.DeviceID] = asked;
  }
  return ReReadAfterUpdate(es_, device.DeviceID);
}

void Handler::addToDesiredApplicationBatch(const std::vector<std::string>& ids) {
  if (!ids.empty()) batch_->AddMultiple(ids);
}

// Handles one triggered batch: loads the devices, obtains their software information, then writes
// them all in a single transaction. The information is obtained before that transaction opens, so
// it isn't held open during the call. If obtaining it fails, nothing is written for the batch.
void Handler::updateDesiredDULOs(const std::vector<batching::KeyWithData>& items) {
  std::vector<std::string> ids;
  ids.reserve(items.size());
  for (const auto& it : items) ids.push_back(it.Key);
  auto devices = DevicesWithPolicies(devicesWithModels(ids));
  if (auto st = deviceInfoProvider_->GetDeviceSwInfo(devices); !st) {
    logging::Warnf("Failed to obtain desired deployments for {} devices: {}", items.size(),
                   st.error());
    return;
  }
  auto tx = es_.Begin(true);
  if (!tx) {
    logging::Errorf("Failed to start transaction: {}", tx.error());
    return;
  }
  // Gathered in one scan for the whole batch, so that setDesiredDeploymentsDULO doesn't have to
  // read all policies again for each device. If the read fails the set stays empty and the devices
  // count as unconnected.
  std::set<std::string> in_policy;
  if (auto all = tx->ValueMap<types::Policy>(); !all) {
    logging::Warnf("Failed to get all policies: {}", all.error());
  } else {
    for (const auto& [pid, p] : *all) {
      if (!p.Settings || !p.Settings->ApplicationDeploy) continue;
      for (const auto& c : p.DeviceConnections.value_or(Connections{})) in_policy.insert(c.DeviceID);
    }
  }
  for (const auto& d : devices) setDesiredDeploymentsDULO(*tx, d, &in_policy);
  if (auto st = tx->Commit(); !st) logging::Errorf("Failed to commit transaction: {}", st.error());
}

// Puts the desired applications of one device within the caller's transaction, which the caller
// must commit. A null in_application_policy means membership is looked up here; otherwise the
// given set decides.
void Handler::setDesiredDeploymentsDULO(eventsource::Transaction& tx, const DeviceWithPolicies& d,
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
  // Read just to confirm that the device can still be found; the contents aren't used.
  types::Device stored;
  if (auto got = tx.Get(info.DeviceID, &stored); !got) {
    logging::Infof("[{}] Failed to get device during desired update, aborting: {}", info.String(),
                   got.error());
    return;
  }
  types::Device patch;
  patch.DeviceID = info.DeviceID;
  // Three cases: a list for a connected device is stored sorted, a list for an unconnected device
  // leaves the field unset in the patch, and no list at all is stored as an empty one.
  if (info.DesiredApplications) {
    const bool connected = in_application_policy
                               ? in_application_policy->contains(info.DeviceID)
                               : !getDeviceApplicationDeployPolicies(tx, info.DeviceID).empty();
    if (connected) {
      auto list = *info.DesiredApplications;
      // Sorting by name gives a steady order whatever order the entries arrive in; entries with
      // equal names keep their relative order.
      std::stable_sort(list.begin(), list.end(),
                       [](const auto& a, const auto& b) { return a.Name < b.Name; });
      patch.DesiredApplications = std::move(list);
    }
  } else {
    patch.DesiredApplications = std::vector<types::DesiredApplication>{};
  }
  if (auto st = tx.Put(patch); !st) {
    logging::Warnf("[{}] Failed to put device when updating desired deployments: {}",
                   info.String(), st.error());
  }
}

// True just for the change from incomplete to complete. A device that had a version but no
// hardware ID and now has both gives true; one that had both before gives false, whatever changed.
bool Handler::firmwareVersionAndHardwareIDSet(const types::Device& before,
                                              const types::Device& after) {
  if (NonEmpty(before.FirmwareVersion) && NonEmpty(before.HardwareID)) return false;
  return NonEmpty(after.FirmwareVersion) && NonEmpty(after.HardwareID);
}

// Returns the first policy with this rule in listing order; the flag tells a real match from the
// empty policy returned when there is none.
std::pair<bool, types::Policy> Handler::qivrRecommendedPolicyTx(eventsource::Transaction& tx) {
  for (auto& [id, p] : tx.MustValueMap<types::Policy>()) {
    if (p.Settings && p.Settings->FirmwareDeploy &&
        p.Settings->FirmwareDeploy->FirmwarePolicyRule == types::FirmwarePolicyType::kQivrRecommended) {
      return {true, p};
    }
  }
  return {false, types::Policy{}};
}

std::optional<types::Policy> Handler::getDeviceFirmwareDeployPolicy(const std::string& id) {
  auto tx = es_.MustBegin(false);
  auto all = tx.ValueMap<types::Policy>();
  tx.MustRollback();
  if (!all) {
    logging::Warnf("Failed to get all policies: {}", all.error());
    return std::nullopt;
  }
  for (auto& [pid, p] : *all) {
    if (p.Settings && p.Settings->FirmwareDeploy && ConnectedTo(p, id)) return p;
  }
  return std::nullopt;
}

// Reads within the caller's transaction and leaves it open. A failed read gives an empty list, the
// same as no connection. A policy is added once per matching connection, so one listing the device
// twice appears twice.
std::vector<types::Policy> Handler::getDeviceApplicationDeployPolicies(eventsource::Transaction& tx,
                                                                       const std::string& id) {
  std::vector<types::Policy> out;
  auto all = tx.ValueMap<types::Policy>();
  if (!all) {
    logging::Warnf("Failed to get all policies: {}", all.error());
    return out;
  }
  for (auto& [pid, p] : *all) {
    if (!p.Settings || !p.Settings->ApplicationDeploy) continue;
    for (const auto& c : p.DeviceConnections.value_or(Connections{})) {
      if (c.DeviceID == id) out.push_back(p);
    }
  }
  return out;
}

// Unreadable devices are logged and skipped, so the result can be shorter than the connections and
// must not be matched to them by index.
std::vector<types::Device> Handler::policyDevicesWithTx(eventsource::Transaction& tx,
                                                        const Connections& conns) {
  std::vector<types::Device> out;
  for (const auto& c : conns) {
    types::Device d;
    if (auto got = tx.Get(c.DeviceID, &d); !got) {
      logging::Warnf("Policy has a DeviceConnection to device {} but failed to obtain it: {}",
                     text::Quote(c.DeviceID), got.error());
      continue;
    }
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace devicesoftwaredeployer
