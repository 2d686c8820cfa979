/*
 * Compares two hidden policies with fixed IDs against built-in application tables and the site's
 * device list, and repairs them when they differ. verifyDefaultDULOPolicies first checks each
 * policy in a short read transaction; a needed repair then runs in one write transaction. The user
 * managed policy goes first there, because applications it gives up are handed to the system
 * managed one. The user managed application list is replaced by its table, while the system
 * managed list only grows. The remaining methods read these policies, extend the system managed
 * one, pick devices that still lack a desired application, or remove one application from devices.
 */
#include "devicesoftwaredeployer/applications/applications.h"

// The two fixed application policies, their default tables and their repair at start, the
// installable applications and the QIVS removal.
#include <algorithm>
#include <map>
#include <set>

#include "base/log/log.h"
#include "base/text/text.h"
#include "devicesoftwaredeployer/context/queries.h"
#include "devicesoftwaredeployer/desired/desired.h"
#include "devicesoftwaredeployer/firmwaredeployment/firmwaredeployment.h"
#include "eventsource/entity.h"

namespace devicesoftwaredeployer {
namespace {

using Connections = std::vector<types::DevicePolicyConnection>;

// Compared by the update check and written back by the repair, so changing this text renames the
// stored policy at the next verification.
constexpr const char* kUserManagedName = "User Managed DULO Policy";
// Used on creation only: neither the check nor the repair of this policy looks at its name, so a
// stored policy keeps the name it has.
constexpr const char* kSystemManagedName = "System Managed DULO Policy";
constexpr std::int64_t kQIVSApplication = 413156;
// Also a key of UserManagedTable, so this application belongs to the user managed defaults as
// well.
constexpr std::int64_t kPrebundledApplication = 412806;

// The stored policy is made to match these keys exactly. Taking out 8546, for example, leaves 13
// stored IDs against 12 in the table; the next repair drops 8546 from the user managed policy and
// passes it on to the system managed one.
const std::map<std::int64_t, std::string>& UserManagedTable() {
  static const std::map<std::int64_t, std::string> table{
      {412806, "TARN Vant Relix"},    {8546, "TARN Kess Trivane 2"},
      {46396, "TARN Kess Trivane 3"}, {143440, "TARN Kess Trivane 4"},
      {346005, "TARN Veilon"},        {412581, "TARN Mienor"},
      {220303, "TARN Quorix"},        {47775, "TARN Pali Stow"},
      {46775, "TARN Hove Relm"},      {48170, "TARN Stir Rowan"},
      {211490, "TARN Tallyon"},       {211492, "TARN Waitrel"},
      {333330, "TARN Tagrion"},
  };
  return table;
}

// A minimum, not an exact list: the stored policy may hold more applications, and taking an entry
// out here does not take it out of a policy already stored. The code reads only the keys; the
// names tell the maintainer what the IDs are.
const std::map<std::int64_t, std::string>& SystemManagedTable() {
  static const std::map<std::int64_t, std::string> table{
      {328106, "Device diagnostics"},
      {414262, "Device access service"},
      {414839, "Site controller upgrader"},
  };
  return table;
}

bool Contains(const std::vector<std::int64_t>& list, std::int64_t id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

std::set<std::string> ConnectedIDs(const types::Policy& p) {
  std::set<std::string> out;
  for (const auto& c : p.DeviceConnections.value_or(Connections{})) out.insert(c.DeviceID);
  return out;
}

// Gives the IDs from the list that have no connection yet, in the order of the list. Connections
// to devices outside the list are not reported.
std::vector<std::string> Unconnected(const types::Policy& p, const std::vector<std::string>& ids) {
  const auto have = ConnectedIDs(p);
  std::vector<std::string> out;
  for (const auto& id : ids) {
    if (!have.contains(id)) out.push_back(id);
  }
  return out;
}

// The reference points into p, or to a shared empty list when the policy has no application
// settings, so p must outlive its use.
const std::vector<std::int64_t>& Apps(const types::Policy& p) {
  static const std::vector<std::int64_t> none;
  if (!p.Settings || !p.Settings->ApplicationDeploy) return none;
  return p.Settings->ApplicationDeploy->Applications;
}

// The connections start as an empty list, not as an absent one; CreateApplicationPolicy fills them
// in on the policy it returns.
types::Policy NewApplicationPolicy(const char* id, const char* name, bool manual,
                                   std::vector<std::int64_t> apps, bool disable_auto_start) {
  types::Policy p;
  p.ID = id;
  p.Name = name;
  p.Manual = manual;
  p.Hidden = true;
  p.SendToCloudDespiteHidden = true;
  p.Settings = types::TarnSettings{};
  p.Settings->ApplicationDeploy =
      types::ApplicationDeploySetting{std::move(apps), disable_auto_start};
  p.DeviceConnections = Connections{};
  return p;
}

// The policy by its fixed ID in a read transaction of its own.
errors::Result<types::Policy> ReadPolicy(eventsource::Handler& es, const char* id) {
  auto tx = es.MustBegin(false);
  types::Policy p;
  auto st = tx.Get(id, &p);
  // Ended before the status is looked at, so that the failure path leaves no open transaction
  // either.
  tx.MustRollback();
  if (!st) return errors::Fail(st.error());
  return p;
}

}  // namespace

// The map yields its keys in ascending order, so the list starts with 8546 whatever the order of
// the entries in the source.
std::vector<std::int64_t> defaultUserManagedDULOsToSlice() {
  std::vector<std::int64_t> out;
  for (const auto& [id, name] : UserManagedTable()) out.push_back(id);
  return out;
}

std::vector<std::int64_t> defaultSystemManagedDULOsToSlice() {
  std::vector<std::int64_t> out;
  for (const auto& [id, name] : SystemManagedTable()) out.push_back(id);
  return out;
}

bool isDefaultUserManagedDULO(std::int64_t id) { return UserManagedTable().contains(id); }

// Sorted by name, since the table is ordered by ID: 46775 (TARN Hove Relm) comes first here,
// although 8546 is the lowest ID.
std::vector<InstallableDULO> InstallableDULOs() {
  std::vector<InstallableDULO> out;
  for (const auto& [id, name] : UserManagedTable()) out.push_back({id, name});
  std::sort(out.begin(), out.end(), [](const InstallableDULO& a, const InstallableDULO& b) {
    return a.NiceName < b.NiceName;
  });
  return out;
}

bool IsPrebundledApplication(std::int64_t id) { return id == kPrebundledApplication; }

void Applications::verifyDefaultDULOPolicies() {
  std::vector<std::string> ids;
  // Read once, so that both checks and both repairs work with the same set of devices.
  for (const auto& d : allSiteDevices(ctx_)) ids.push_back(d.DeviceID);
  const bool user = isUpdateNeededForUserManagedDULOPolicy(ids);
  const bool system = isUpdateNeededForSystemManagedDULOPolicy(ids);
  if (!user && !system) return;
  auto tx = ctx_.es.MustBegin(true);
  std::vector<std::int64_t> moved;
  if (user) moved = updateOrCreateUserManagedDULOPolicy(tx, ids);
  // Runs even if the system managed policy passed its own check, because applications dropped from
  // the user managed policy need a new home. Both repairs share the transaction, so the move is
  // committed as one change.
  if (system || !moved.empty()) updateOrCreateSystemManagedDULOPolicy(tx, ids, moved);
  if (auto st = tx.Commit(); !st) {
    logging::Errorf(
        "Failed to commit transaction when updating or creating default DULO policies: {}",
        st.error());
  }
}

// Any failure to read the policy counts as a needed update; only a failure other than a missing
// policy is logged. The application list must match the table exactly, though its order does not
// matter.
bool Applications::isUpdateNeededForUserManagedDULOPolicy(
    const std::vector<std::string>& site_ids) {
  auto got = ReadPolicy(ctx_.es, kUserManagedApplicationPolicyID);
  if (!got) {
    if (!got.error().Is(eventsource::ErrNotFound)) {
      logging::Errorf("Failed to retrieve User Managed DULO Policy: {}", got.error());
    }
    return true;
  }
  const auto& p = *got;
  if (!p.Settings || !p.Settings->ApplicationDeploy) return true;
  const auto& s = *p.Settings->ApplicationDeploy;
  if (!s.DisableAutoStart || !p.SendToCloudDespiteHidden.value_or(false) ||
      !p.Manual.value_or(false) || p.Name.value_or("") != kUserManagedName) {
    return true;
  }
  const auto table = defaultUserManagedDULOsToSlice();
  if (s.Applications.size() != table.size()) return true;
  if (p.DeviceConnections.value_or(Connections{}).size() != site_ids.size()) return true;
  for (auto id : s.Applications) {
    if (!isDefaultUserManagedDULO(id)) return true;
  }
  // Needed besides the size check and the loop above: a list of 13 IDs with 8546 in it twice
  // passes both, but then some other table ID is missing, which shows here.
  for (auto id : table) {
    if (!Contains(s.Applications, id)) return true;
  }
  return !Unconnected(p, site_ids).empty();
}

bool Applications::isUpdateNeededForSystemManagedDULOPolicy(
    const std::vector<std::string>& site_ids) {
  auto got = ReadPolicy(ctx_.es, kSystemManagedApplicationPolicyID);
  if (!got) {
    if (!got.error().Is(eventsource::ErrNotFound)) {
      logging::Errorf("Failed to retrieve System Managed DULO Policy: {}", got.error());
    }
    return true;
  }
  // Tests only that the defaults are included. Extra applications are expected, as the repair and
  // AddDULOsToSystemManagedDULOPolicy both add them.
  for (auto id : defaultSystemManagedDULOsToSlice()) {
    if (!Contains(Apps(*got), id)) return true;
  }
  return !Unconnected(*got, site_ids).empty();
}

// Works inside the caller's transaction and leaves the commit to it. Returns the applications
// taken out of this policy, which the caller must pass on to the system managed one, or an empty
// list if the policy was missing or could not be read or written.
std::vector<std::int64_t> Applications::updateOrCreateUserManagedDULOPolicy(
    eventsource::Transaction& tx, const std::vector<std::string>& site_ids) {
  types::Policy p;
  if (auto st = tx.Get(kUserManagedApplicationPolicyID, &p); !st) {
    if (st.error().Is(eventsource::ErrNotFound)) {
      if (auto made = createUserManagedDULOPolicy(tx, site_ids); !made) {
        logging::Errorf("Failed to create User Managed DULO Policy: {}", made.error());
      }
    } else {
      logging::Errorf("Failed to retrieve User Managed DULO Policy: {}", st.error());
    }
    return {};
  }
  // A failure to connect devices is only logged; the settings below are still repaired.
  if (auto missing = Unconnected(p, site_ids); !missing.empty()) {
    if (auto c = ctx_.deps.policyHandler->AddDeviceConnections(tx, p.ID, missing, true); !c) {
      logging::Errorf("Failed to add device policy connections to User Managed DULO Policy: {}",
                      c.error());
    }
  }
  // Collected from the stored list before the patch replaces it: a stored list of 8546 and 500000
  // gives 500000 as moved.
  std::vector<std::int64_t> moved;
  for (auto id : Apps(p)) {
    if (!isDefaultUserManagedDULO(id)) moved.push_back(id);
  }
  types::Policy patch;
  patch.ID = p.ID;
  patch.Name = kUserManagedName;
  patch.Manual = true;
  // Starts from the stored settings, so that whatever they hold besides the application part is
  // carried over.
  patch.Settings = p.Settings.value_or(types::TarnSettings{});
  patch.Settings->ApplicationDeploy =
      types::ApplicationDeploySetting{defaultUserManagedDULOsToSlice(), true};
  if (auto st = tx.Put(patch); !st) {
    logging::Errorf("Failed to put User Managed DULO policy: {}", st.error());
    // The applications were not taken out after all, so none may be reported as moved.
    return {};
  }
  return moved;
}

// Merges the moved applications and the defaults into the stored list without dropping what is
// there, or creates the policy with them. Failures are logged and not passed to the caller.
void Applications::updateOrCreateSystemManagedDULOPolicy(eventsource::Transaction& tx,
                                                         const std::vector<std::string>& site_ids,
                                                         const std::vector<std::int64_t>& moved) {
  // Moved IDs come first, then the defaults not among them. With 600000 moved, the result is
  // 600000, 328106, 414262, 414839.
  std::vector<std::int64_t> wanted = moved;
  for (auto id : defaultSystemManagedDULOsToSlice()) {
    if (!Contains(moved, id)) wanted.push_back(id);
  }
  types::Policy p;
  if (auto st = tx.Get(kSystemManagedApplicationPolicyID, &p); !st) {
    if (st.error().Is(eventsource::ErrNotFound)) {
      if (auto made = createSystemManagedDULOPolicy(tx, site_ids, wanted); !made) {
        logging::Errorf("Failed to create System Managed DULO Policy: {}", made.error());
      }
    } else {
      logging::Errorf("Failed to retrieve System Managed DULO Policy: {}", st.error());
    }
    return;
  }
  if (auto missing = Unconnected(p, site_ids); !missing.empty()) {
    if (auto c = ctx_.deps.policyHandler->AddDeviceConnections(tx, p.ID, missing, true); !c) {
      logging::Errorf("Failed to add device policy connections to System Managed DULO Policy: {}",
                      c.error());
    }
  }
  // Stored entries keep their place and the missing ones are appended: a stored 328106, 500000
  // with the list from the example above becomes 328106, 500000, 600000, 414262, 414839.
  auto apps = Apps(p);
  for (auto id : wanted) {
    if (!Contains(apps, id)) apps.push_back(id);
  }
  types::Policy patch;
  patch.ID = p.ID;
  patch.Settings = p.Settings.value_or(types::TarnSettings{});
  // The false keeps automatic start on for this policy, even if the stored settings had disabled
  // it.
  patch.Settings->ApplicationDeploy = types::ApplicationDeploySetting{std::move(apps), false};
  if (auto st = tx.Put(patch); !st) {
    logging::Errorf("Failed to put System Managed DULO Policy: {}", st.error());
  }
}

namespace {

struct CreateTexts {
  const char* put_failed;
  const char* created;
  const char* connect_failed;
};

// Puts the new policy and connects every site device, unsupported ones included.
errors::Result<types::Policy> CreateApplicationPolicy(PolicyHandler& engine,
                                                      eventsource::Transaction& tx, types::Policy p,
                                                      const std::vector<std::string>& site_ids,
                                                      const CreateTexts& texts) {
  // Comes before the connections, which refer to the policy by its ID within the same transaction.
  if (auto st = tx.Put(p); !st)
    return errors::Fail(errors::Error::Wrap(st.error(), texts.put_failed));
  logging::Infof("{}", texts.created);
  if (site_ids.empty()) return p;
  auto c = engine.AddDeviceConnections(tx, p.ID, site_ids, true);
  if (!c) return errors::Fail(errors::Error::Wrap(c.error(), texts.connect_failed));
  // Only the returned copy is changed here; the engine made the connections through the
  // transaction.
  p.DeviceConnections = *c;
  return p;
}

}  // namespace

errors::Result<types::Policy> Applications::createUserManagedDULOPolicy(
    eventsource::Transaction& tx, const std::vector<std::string>& site_ids) {
  return CreateApplicationPolicy(
      *ctx_.deps.policyHandler, tx,
      NewApplicationPolicy(kUserManagedApplicationPolicyID, kUserManagedName, true,
                           defaultUserManagedDULOsToSlice(), true),
      site_ids,
      {"failed to put User Managed DULO Policy", "Created User Managed DULO policy",
       "failed to add device policy connections to User Managed DULO Policy"});
}

// The defaults are not added here: apps must already contain them, as the merged list from
// updateOrCreateSystemManagedDULOPolicy does.
errors::Result<types::Policy> Applications::createSystemManagedDULOPolicy(
    eventsource::Transaction& tx, const std::vector<std::string>& site_ids,
    const std::vector<std::int64_t>& apps) {
  return CreateApplicationPolicy(
      *ctx_.deps.policyHandler, tx,
      NewApplicationPolicy(kSystemManagedApplicationPolicyID, kSystemManagedName, false, apps,
                           false),
      site_ids,
      {"failed to Put policy", "Created System Managed DULO policy",
       "failed to add device policy connections to System Managed DULO Policy"});
}

// A device qualifies if the application is among its desired ones and not yet installed. One
// device that cannot be read fails the whole call, so the caller never gets a partial list.
errors::Result<std::vector<std::string>> Applications::InstallableDULOForDevices(
    const std::vector<std::string>& device_ids, std::int64_t app_id) {
  if (device_ids.empty()) return errors::Fail(errors::Error("DeviceIDs input is empty"));
  if (app_id == 0) return errors::Fail(errors::Error("DULO ID is invalid"));
  auto tx = ctx_.es.Begin(false);
  if (!tx) return errors::Fail(tx.error());
  std::vector<std::string> out;
  for (const auto& id : device_ids) {
    types::Device d;
    if (auto st = tx->Get(id, &d); !st) {
      tx->MustRollback();
      return errors::Fail(errors::Error::WithText(
          st.error(),
          fmt::format("failed to get device {}: {}", text::Quote(id), st.error().Message())));
    }
    if (d.IsDULOInstalled(app_id)) continue;
    for (const auto& a : d.DesiredApplications.value_or(std::vector<types::DesiredApplication>{})) {
      if (a.ID == app_id) out.push_back(id);
    }
  }
  tx->MustRollback();
  return out;
}

// False covers any failed read, not just a missing policy, so it is no proof that the policy does
// not exist.
std::pair<bool, types::Policy> Applications::UserManagedDULOPolicyExists() {
  auto got = ReadPolicy(ctx_.es, kUserManagedApplicationPolicyID);
  if (!got) return {false, types::Policy{}};
  return {true, *got};
}

std::pair<bool, types::Policy> Applications::SystemManagedDULOPolicyExists() {
  auto got = ReadPolicy(ctx_.es, kSystemManagedApplicationPolicyID);
  if (!got) return {false, types::Policy{}};
  return {true, *got};
}

// The given records serve as a filter; RemoveApplication reads each device again and refuses one
// without access. The true skips the block check, and a failure is logged without holding up the
// next device.
void Applications::removeQIVSIfPresent(const std::vector<types::Device>& devices) {
  for (const auto& d : devices) {
    if (!d.InstalledApplications || !d.IsDULOInstalled(kQIVSApplication)) continue;
    if (auto st = RemoveApplication(d.DeviceID, kQIVSApplication, true); !st) {
      logging::Infof("Failed to remove QIVS on device {}: {}", d.String(), st.error());
    }
  }
}

// Extends an existing policy and fails if there is none; it does not create one. IDs already in
// the list, or given twice, are added once.
errors::Status Applications::AddDULOsToSystemManagedDULOPolicy(
    const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return {};
  auto tx = ctx_.es.MustBegin(true);
  types::Policy p;
  if (auto st = tx.Get(kSystemManagedApplicationPolicyID, &p); !st) {
    tx.MustRollback();
    return errors::Fail(
        errors::Error::Wrap(st.error(), "failed to get System Managed DULO Policy"));
  }
  if (!p.Settings) p.Settings = types::TarnSettings{};
  if (!p.Settings->ApplicationDeploy)
    p.Settings->ApplicationDeploy = types::ApplicationDeploySetting{};
  auto& apps = p.Settings->ApplicationDeploy->Applications;
  for (auto id : ids) {
    if (!Contains(apps, id)) apps.push_back(id);
  }
  // Filled after the loop, because apps refers into p and the copy has to include the additions.
  // Name and connections are left out of the patch, as they are not being changed.
  types::Policy patch;
  patch.ID = p.ID;
  patch.Settings = p.Settings;
  if (auto st = tx.Put(patch); !st) {
    tx.MustRollback();
    return errors::Fail(
        errors::Error::Wrap(st.error(), "failed to put System Managed DULO Policy"));
  }
  tx.MustCommit();
  return {};
}

}  // namespace devicesoftwaredeployer
