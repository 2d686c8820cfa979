// The deployer's firmware policies: created and repaired at start, offered to the API, devices
// moved between them, and each device's flag that a recommended upgrade is available.
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <set>

#include "base/log/log.h"
#include "base/text/text.h"
#include "devicesoftwaredeployer/context/queries.h"
#include "devicesoftwaredeployer/firmwarepolicies/firmwarepolicies.h"

namespace devicesoftwaredeployer {
namespace {

using FPT = types::FirmwarePolicyType;
using Connections = std::vector<types::DevicePolicyConnection>;

// The generator is built anew for each call, so callers on different threads share no generator
// state.
std::string NewID() { return boost::uuids::to_string(boost::uuids::random_generator()()); }

// Settings is tested before FirmwareDeploy is read, so a policy without settings, or with
// application settings only, gives false. Callers dereference both fields once this has returned
// true.
bool IsFirmwarePolicy(const types::Policy& p) { return p.Settings && p.Settings->FirmwareDeploy; }

types::TarnSettings FirmwareSettings(const FPT& type) {
  types::TarnSettings s;
  s.FirmwareDeploy = types::FirmwareDeploySetting{type};
  return s;
}

// The pre-release policy of a type as it is created.
types::Policy PreReleasePolicy(const FPT& type) {
  types::Policy p;
  p.ID = NewID();
  p.Name = type;
  p.Hidden = true;
  p.Settings = FirmwareSettings(type);
  // The list is set but empty: the policy starts without devices, and they arrive later through
  // SetFirmwarePolicyRule.
  p.DeviceConnections = Connections{};
  static const std::set<std::string> kAllDay = {FPT::kYuxMaster,
                                                FPT::kYuxWeekly,
                                                FPT::kYuxWeeklyCandidate,
                                                FPT::kBetaChannel,
                                                FPT::kLTS2020WeeklyCandidate,
                                                FPT::kLTS2022WeeklyCandidate,
                                                FPT::kLTS2024WeeklyCandidate};
  static const std::set<std::string> kNightly = {FPT::kYuxWeeklyNightly, FPT::kBetaChannelNightly};
  // The type alone decides the window. kBetaChannel gets 0:00 to 24:00 and kBetaChannelNightly
  // gets 3:00 to 4:00, both automatic; a type in neither set gets no window and is manual. A new
  // pre-release type therefore has to be added to one of the sets to upgrade by itself.
  if (kAllDay.contains(type) || kNightly.contains(type)) {
    types::IntervalSchedule s;
    s.Start = kAllDay.contains(type) ? types::DayTime{0, 0} : types::DayTime{3, 0};
    s.End = kAllDay.contains(type) ? types::DayTime{24, 0} : types::DayTime{4, 0};
    p.IntervalSchedule = s;
    p.Manual = false;
  } else {
    p.Manual = true;
  }
  return p;
}

// The map holds the recommended policy on every track, so its content alone cannot tell whether a
// choice is on offer. With yux false and a track that is not beta, the answer is no even though
// the map has an entry.
bool Offered(bool yux, const track::Track& t) { return yux || t.Beta(); }

}  // namespace

// The flag is copied once into a const member, so it can be read without the lock. No policy is
// read or written until the two start methods run.
FirmwarePolicies::FirmwarePolicies(Context& ctx)
    : ctx_(ctx), yuxPoliciesEnabled_(ctx.deps.yuxPoliciesEnabled) {}

void FirmwarePolicies::StartRecommendedPolicy() {
  // This has to come before StartPreReleasePolicies: opting out of early firmware hands devices
  // back to the recommended policy only when this ID is already set. The ID is written outside the
  // map lock, so it must not change once other threads are reading it.
  qivrRecommendedPolicyID_ = addQIVRRecommendedPolicyIfMissing();
  std::lock_guard l(firmwarePoliciesMapLock_);
  firmwarePoliciesMap_[types::FirmwarePolicyType::kQivrRecommended] = qivrRecommendedPolicyID_;
}

void FirmwarePolicies::StartPreReleasePolicies() {
  if (yuxPoliciesEnabled_) {
    ensureYUXPoliciesExists();
    return;
  }
  const bool beta = ctx_.settings.track.Beta();
  // A failure is only logged, so the start goes on without the early policies having been settled.
  if (auto st = setEarlyFirmwareOptIn(beta); !st) {
    logging::Warnf("Failed to opt in or out ({}) of early firmware: {}", beta, st.error());
  }
}

// Copies all policies out of a read-only transaction, ends it, then scans for the first one with
// the rule. The result is a snapshot that may be outdated by the time it is used. It does not take
// the map lock, which lets setEarlyFirmwareOptIn and ensurePolicyExists call it while that lock is
// held.
std::pair<bool, types::Policy> FirmwarePolicies::policyExists(const FPT& type) {
  auto tx = ctx_.es.MustBegin(false);
  auto policies = tx.MustValueMap<types::Policy>();
  tx.MustRollback();
  for (auto& [id, p] : policies) {
    if (IsFirmwarePolicy(p) && p.Settings->FirmwareDeploy->FirmwarePolicyRule == type) {
      return {true, p};
    }
  }
  return {false, types::Policy{}};
}

std::pair<bool, types::Policy> FirmwarePolicies::QivrRecommendedPolicyExists() {
  return policyExists(FPT::kQivrRecommended);
}

// Returns the ID of the stored policy after repairing it, or creates one. An empty string means
// that it could neither be found nor created.
std::string FirmwarePolicies::addQIVRRecommendedPolicyIfMissing() {
  if (auto [found, p] = policyExists(FPT::kQivrRecommended); found) {
    // Missing devices are added first, so the duplicate check runs on the connections as they
    // stand after the addition.
    p = removeDuplicateDeviceConnections(addMissingDeviceIDsToQIVRRecommendedPolicy(std::move(p)));
    if (!p.SendToCloudDespiteHidden.value_or(false)) {
      // The patch carries just the ID and the flag, not the connections read earlier, so it cannot
      // write an outdated device list back.
      types::Policy patch;
      patch.ID = p.ID;
      patch.SendToCloudDespiteHidden = true;
      auto tx = ctx_.es.MustBegin(true);
      tx.MustPut(patch);
      tx.MustCommit();
    }
    return p.ID;
  }
  auto missing = getDevicesNotHavingFirmwareDeployPolicy();
  // Without this list there is no telling which devices already have a firmware policy, so nothing
  // is created rather than risk connecting a device twice.
  if (!missing) return "";
  types::Policy p;
  p.ID = NewID();
  p.Name = "QIVR Recommended";
  // Manual, so that no upgrade starts by itself until SetSchedule or SetAutomatedFirmwareUpgrades
  // turns the policy automatic. The upgrade flag can be true only under a manual policy.
  p.Manual = true;
  p.Hidden = true;
  p.SendToCloudDespiteHidden = true;
  p.Settings = FirmwareSettings(FPT::kQivrRecommended);
  Connections conns;
  // Devices in another firmware policy are left out. With site devices a, b and c, and b connected
  // to a beta policy, the new policy gets a and c.
  for (const auto& id : *missing) conns.push_back(types::NewDevicePolicyConnection(id));
  p.DeviceConnections = conns;
  auto tx = ctx_.es.MustBegin(true);
  if (auto st = tx.Put(p); !st) {
    logging::Warnf("Failed to Put QIVR Recommended firmware policy: {}", st.error());
    tx.MustRollback();
    return "";
  }
  tx.MustCommit();
  logging::Infof("Created QIVR Recommended firmware policy and applied it to all {} site devices",
                 conns.size());
  return p.ID;
}

// Safe to repeat at each start: a stored policy of the type is taken as it is, with its window and
// devices untouched. A failed Put gives an empty ID, which callers must not enter in the map. The
// callers hold the map lock, so this must not take it.
std::string FirmwarePolicies::ensurePolicyExists(const FPT& type) {
  if (auto [found, p] = policyExists(type); found) return p.ID;
  auto p = PreReleasePolicy(type);
  auto tx = ctx_.es.MustBegin(true);
  if (auto st = tx.Put(p); !st) {
    logging::Warnf("Failed to Put {} policy: {}", text::Quote(type), st.error());
    tx.MustRollback();
    return "";
  }
  tx.MustCommit();
  logging::Infof("Created {} firmware policy", text::Quote(type));
  return p.ID;
}

void FirmwarePolicies::ensureYUXPoliciesExists() {
  // Held until all the types are done, so an API call arriving meanwhile waits for the full set
  // instead of seeing part of it.
  std::lock_guard l(firmwarePoliciesMapLock_);
  for (const FPT* t :
       {&FPT::kYuxWeeklyCandidate, &FPT::kLTS2024WeeklyCandidate, &FPT::kLTS2022WeeklyCandidate,
        &FPT::kLTS2020WeeklyCandidate, &FPT::kYuxWeekly, &FPT::kYuxWeeklyNightly, &FPT::kYuxMaster,
        &FPT::kBetaChannel, &FPT::kBetaChannelNightly}) {
    // Each type is created in its own transaction, so one failure does not undo the others. A
    // failed type stays out of the map and is thus not offered.
    if (auto id = ensurePolicyExists(*t); !id.empty()) firmwarePoliciesMap_[*t] = id;
  }
}

std::vector<FPT> FirmwarePolicies::FirmwarePolicyRules() {
  // Needs no lock, as it does not read the map. Off the beta track the list is empty, without even
  // the recommended type.
  if (!Offered(yuxPoliciesEnabled_, ctx_.settings.track)) return {};
  std::lock_guard l(firmwarePoliciesMapLock_);
  std::vector<FPT> out;
  // The order is that of the map's keys, not the order in which the policies were created.
  for (const auto& [type, id] : firmwarePoliciesMap_) out.push_back(type);
  return out;
}

bool FirmwarePolicies::IsSupportedFirmwarePolicyRule(const FPT& type) {
  std::lock_guard l(firmwarePoliciesMapLock_);
  if (!Offered(yuxPoliciesEnabled_, ctx_.settings.track)) return false;
  // A type whose policy could not be created at start is missing from the map and so counts as
  // unsupported here.
  return firmwarePoliciesMap_.contains(type);
}

errors::Status FirmwarePolicies::SetFirmwarePolicyRule(const FPT& type,
                                                       const std::vector<std::string>& device_ids) {
  // Held from the lookup to the final commit, so two moves cannot interleave and an opt-out cannot
  // remove the target policy halfway through a move.
  std::lock_guard l(firmwarePoliciesMapLock_);
  auto target = firmwarePoliciesMap_.find(type);
  if (target == firmwarePoliciesMap_.end())
    return errors::Failf("unknown policy {}", text::Quote(type));
  {
    // Every device is checked before any connection goes, so that a refused request leaves
    // each device in its firmware policy.
    auto tx = ctx_.es.MustBegin(false);
    // Runs in a read-only transaction that ends before the first removal. With devices d1 and d2
    // where d2 is unknown, the request fails here and d1 keeps its connection as well.
    for (const auto& id : device_ids) {
      types::Device d;
      auto got = tx.Get(id, &d);
      if (!got) {
        tx.MustRollback();
        return errors::Failf(
            "cannot add policy connection for policy {} for device {}. Device does not exist",
            target->second, id);
      }
      if (!d.PartOfSite()) {
        tx.MustRollback();
        return errors::Failf(
            "cannot add policy connection for policy {} for device {}. Device not part of site",
            target->second, id);
      }
    }
    tx.MustRollback();
  }
  // The target is in the map too, so a device already in it is taken out and then added again.
  // Clearing the whole map first is what keeps a device from ending up in two offered firmware
  // policies.
  for (const auto& [t, id] : firmwarePoliciesMap_) {
    if (auto st = ctx_.deps.policyHandler->RemoveDeviceConnection(id, device_ids); !st) return st;
  }
  auto tx = ctx_.es.Begin(true);
  if (!tx) {
    logging::Warnf("Begin transaction error: {}", tx.error());
    return errors::Fail(tx.error());
  }
  auto added = ctx_.deps.policyHandler->AddDeviceConnections(*tx, target->second, device_ids, true);
  if (!added) {
    logging::Warnf("Failed to add device connections to {} firmware policy: {}", text::Quote(type),
                   added.error());
    tx->MustRollback();
    return errors::Fail(added.error());
  }
  return tx->Commit();
}

// Gathers the devices connected to any stored firmware policy, then returns the site devices
// outside that set. It looks at the store and not at the map, so policies that are not offered in
// this run count as well.
errors::Result<std::vector<std::string>>
FirmwarePolicies::getDevicesNotHavingFirmwareDeployPolicy() {
  auto devices = allSiteDevicesWithModels(ctx_);
  auto tx = ctx_.es.MustBegin(false);
  auto policies = tx.ValueMap<types::Policy>();
  // Comes before the error check, so the read transaction is ended on both outcomes.
  tx.MustRollback();
  if (!policies) return errors::Fail(policies.error());
  std::set<std::string> connected;
  for (const auto& [id, p] : *policies) {
    // Other policies, such as the application policy, list devices too. Counting those would make
    // a device look covered although it has no firmware policy.
    if (!IsFirmwarePolicy(p)) continue;
    for (const auto& c : p.DeviceConnections.value_or(Connections{})) connected.insert(c.DeviceID);
  }
  std::vector<std::string> out;
  for (const auto& d : devices) {
    if (!connected.contains(d.DeviceID)) out.push_back(d.DeviceID);
  }
  return out;
}

// Each failure is logged and the policy returned as it came in, so the start can go on with what
// is stored. It does not take the map lock, since setEarlyFirmwareOptIn calls it with that lock
// held.
types::Policy FirmwarePolicies::addMissingDeviceIDsToQIVRRecommendedPolicy(types::Policy p) {
  auto missing = getDevicesNotHavingFirmwareDeployPolicy();
  if (!missing) {
    logging::Warnf("getDevicesNotHavingFirmwareDeployPolicy error: {}", missing.error());
    return p;
  }
  if (missing->empty()) return p;
  auto tx = ctx_.es.Begin(true);
  if (!tx) {
    logging::Warnf(
        "Failed to Begin transaction when adding missing device IDs to QIVR Recommended firmware "
        "policy: {}",
        tx.error());
    return p;
  }
  auto conns = ctx_.deps.policyHandler->AddDeviceConnections(*tx, p.ID, *missing, true);
  if (!conns) {
    if (auto st = tx->Rollback(); !st) logging::Warnf("Failed to rollback: {}", st.error());
    logging::Warnf("Failed to add device connections to QIVR Recommended firmware policy: {}",
                   conns.error());
    return p;
  }
  (void)tx->Commit();  // the database layer logs a failed commit
  // The list returned by the handler replaces the one in hand, so that the duplicate check that
  // follows at start sees the additions.
  p.DeviceConnections = std::move(*conns);
  return p;
}

// Keeps one connection per device, the one with the latest status time, at the position where the
// device first appeared. For A at 10:00, B, A at 12:00 the result is A at 12:00, B, with one
// removed.
types::Policy FirmwarePolicies::removeDuplicateDeviceConnections(types::Policy p) {
  if (!p.DeviceConnections || p.DeviceConnections->empty()) return p;
  std::map<std::string, std::size_t> kept;  // device -> index into `list`
  Connections list;
  std::size_t removed = 0;
  for (const auto& c : *p.DeviceConnections) {
    auto it = kept.find(c.DeviceID);
    if (it == kept.end()) {
      kept[c.DeviceID] = list.size();
      list.push_back(c);
      continue;
    }
    ++removed;
    // A connection without a status time never replaces one that has it.
    auto& old = list[it->second];
    // Equal times, or no time on either side, keep the earlier entry.
    if (c.StatusChanged && (!old.StatusChanged || *old.StatusChanged < *c.StatusChanged)) old = c;
  }
  // The usual case: without duplicates nothing is written.
  if (removed == 0) return p;
  // The change is made on a copy, so that each failure below can return p as it was read.
  types::Policy updated = p;
  updated.DeviceConnections = list;
  auto tx = ctx_.es.Begin(true);
  if (!tx) {
    logging::Warnf("Failed to begin transaction: {}", tx.error());
    return p;
  }
  if (auto st = tx->Put(updated); !st) {
    logging::Warnf("Failed to put policy with deduplicated device connections: {}", st.error());
    tx->MustRollback();
    return p;
  }
  if (auto st = tx->Commit(); !st) {
    logging::Warnf("Failed to commit policy with deduplicated device connections: {}", st.error());
    return p;
  }
  logging::Infof("Removed {} duplicated device connections in the policy {}", removed,
                 p.Name.value_or(""));
  return updated;
}

// Works within the caller's transaction and neither commits nor rolls back. A device that cannot
// be read or written is logged and skipped, so the others in the same batch still get their flag.
void FirmwarePolicies::updateHasAvailableRecommendedUpgradeTx(
    eventsource::Transaction& tx, const types::Policy& p, const types::DeviceWithModel& device,
    const types::RecommendedFirmwareRule& rule) {
  // The record as stored now: the list in hand may be minutes old (the start-up reads it before
  // its slow steps), and its Firmware written back would undo a selection made since.
  types::DeviceWithModel current = device;
  // The cast has Get fill just the Device part; the model part stays as the caller passed it.
  if (auto got = tx.Get(device.DeviceID, static_cast<types::Device*>(&current)); !got) {
    logging::Warnf("Failed to get device {}: {}", device.DeviceID, got.error());
    return;
  }
  std::optional<types::SelectableFirmware> recommended;
  for (auto& f : current.SelectableFirmwareForDevice(false, false, rule)) {
    if (f.Category == types::FirmwareSelectionCategory::kRecommended) {
      recommended = std::move(f);
      break;
    }
  }
  // The flag says that someone has to act, so it needs a manual policy; an unset Manual counts as
  // automatic. With 11.4 recommended, a device on 11.1 gets true under a manual policy and false
  // under an automatic one. The versions are compared for inequality, not order.
  const bool flag = recommended && p.Manual.value_or(false) && current.FirmwareVersion &&
                    *current.FirmwareVersion != recommended->Version;
  types::Device patch;
  patch.DeviceID = device.DeviceID;
  // The stored Firmware is copied whole and only the flag is changed, so a selected firmware is
  // written back as it is now.
  patch.Firmware = current.Firmware.value_or(types::Firmware{});
  patch.Firmware->HasAvailableRecommendedUpgrade = flag;
  if (auto st = tx.Put(patch); !st) {
    logging::Warnf("Failed to put device {}: {}", device.DeviceID, st.error());
  }
}

void FirmwarePolicies::updateHasAvailableRecommendedUpgradeForAllDevicesInPolicy(
    const types::Policy& p) {
  std::vector<std::string> ids;
  for (const auto& c : p.DeviceConnections.value_or(Connections{})) ids.push_back(c.DeviceID);
  // A policy without devices costs neither a rule lookup nor a write transaction.
  if (ids.empty()) return;
  // Read once, so all devices of the batch are judged by the same rule.
  const auto rule = GetRecommendedFirmwareRule(ctx_);
  auto tx = ctx_.es.Begin(true);
  if (!tx) {
    logging::Warnf("Unable to start transaction: {}", tx.error());
    return;
  }
  for (const auto& d : devicesWithModelsTx(*tx, ids))
    updateHasAvailableRecommendedUpgradeTx(*tx, p, d, rule);
  if (auto st = tx->Commit(); !st) logging::Warnf("Failed to commit: {}", st.error());
}

void FirmwarePolicies::updateHasAvailableRecommendedUpgradeForDevicesWithModel(
    const std::vector<types::DeviceWithModel>& devices) {
  if (devices.empty()) return;
  const auto rule = GetRecommendedFirmwareRule(ctx_);
  auto tx = ctx_.es.Begin(true);
  if (!tx) {
    logging::Warnf("Unable to start transaction: {}", tx.error());
    return;
  }
  // The devices may sit in different policies, so each is paired with its own; Manual is then
  // judged per device.
  auto pairs = getDeviceWithModelFirmwarePoliciesTx(*tx, devices);
  if (!pairs) {
    logging::Warnf("Failed to get DevicesWithModels' firmware policies: {}", pairs.error());
    tx->MustRollback();
    return;
  }
  for (const auto& pr : *pairs)
    updateHasAvailableRecommendedUpgradeTx(*tx, pr.policy, pr.device, rule);
  if (auto st = tx->Commit(); !st) logging::Warnf("Failed to commit: {}", st.error());
}

void FirmwarePolicies::updateHasAvailableRecommendedUpgrade(const types::Policy& p,
                                                            const types::DeviceWithModel& device) {
  const auto rule = GetRecommendedFirmwareRule(ctx_);
  auto tx = ctx_.es.Begin(true);
  if (!tx) {
    logging::Warnf("Unable to start transaction: {}", tx.error());
    return;
  }
  types::DeviceWithModel current = device;
  // Checked here so that an unreadable device rolls the transaction back. The shared step would
  // merely log it and return, and the commit would go ahead.
  if (auto got = tx->Get(device.DeviceID, static_cast<types::Device*>(&current)); !got) {
    logging::Warnf("Failed to get device {}: {}", device.DeviceID, got.error());
    tx->MustRollback();
    return;
  }
  updateHasAvailableRecommendedUpgradeTx(*tx, p, current, rule);
  if (auto st = tx->Commit(); !st) {
    logging::Warnf("Failed to commit device {}: {}", device.DeviceID, st.error());
  }
}

// Creates the two beta policies or removes them, along with their map entries. The map lock is
// held throughout, so the API sees either the state before or the state after.
errors::Status FirmwarePolicies::setEarlyFirmwareOptIn(bool opt_in) {
  std::lock_guard l(firmwarePoliciesMapLock_);
  // With the full pre-release set enabled, the beta policies belong to that set and must not be
  // removed by the track.
  if (yuxPoliciesEnabled_) return {};
  if (opt_in) {
    logging::Infof("Early firmware is opted in");
  } else {
    logging::Infof("Early firmware is opted out");
  }
  if (opt_in) {
    for (const FPT* t : {&FPT::kBetaChannel, &FPT::kBetaChannelNightly}) {
      if (auto id = ensurePolicyExists(*t); !id.empty()) firmwarePoliciesMap_[*t] = id;
    }
    return {};
  }
  // The stored early-firmware policies go too, not only those of this run's map: the map
  // starts empty at every start, so a site leaving the beta track would keep them for good.
  std::set<std::string> remove;
  for (const FPT* t : {&FPT::kBetaChannel, &FPT::kBetaChannelNightly}) {
    if (auto it = firmwarePoliciesMap_.find(*t); it != firmwarePoliciesMap_.end()) {
      remove.insert(it->second);
    }
    // Opens its own read transaction, which is why the IDs are collected before the write
    // transaction begins. An ID found in both the map and the store is in the set once and removed
    // once.
    if (auto [found, p] = policyExists(*t); found) remove.insert(p.ID);
  }
  auto tx = ctx_.es.Begin(true);
  if (!tx) return errors::Fail(tx.error());
  for (const auto& id : remove) {
    types::Policy p;
    p.ID = id;
    if (auto st = tx->Remove(p); !st) {
      tx->MustRollback();
      return st;
    }
  }
  if (auto st = tx->Commit(); !st) return st;
  // Erased only after the commit, so a failed removal leaves the map naming policies that are
  // still stored.
  firmwarePoliciesMap_.erase(FPT::kBetaChannel);
  firmwarePoliciesMap_.erase(FPT::kBetaChannelNightly);
  // Their devices return to the recommended policy at once rather than at the next start.
  if (!remove.empty() && !qivrRecommendedPolicyID_.empty()) {
    // With the beta policies gone, their devices have no firmware policy and so turn up as
    // missing. The policy is read again here because the call needs its current connections.
    if (auto [found, qivr] = policyExists(FPT::kQivrRecommended); found) {
      (void)addMissingDeviceIDsToQIVRRecommendedPolicy(qivr);
    }
  }
  return {};
}

}  // namespace devicesoftwaredeployer
