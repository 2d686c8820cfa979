// The firmware and application mutations: they select the devices and hand the work to the
// device software deployer and the inventory; none talks to a device itself.
#include <fmt/format.h>

#include <algorithm>

#include "api/devicemanagement/args.h"
#include "api/devicemanagement/mutation_resolver.h"
#include "base/log/log.h"
#include "devices/handler.h"

namespace devicemanagement {
namespace {

using args::Member;
using args::Texts;
using graphql::Json;

// A null pointer gives an empty vector, so callers can pass the result of Member() straight in and
// need only one test for absent and empty lists.
std::vector<std::int64_t> Ints(const Json* list) {
  std::vector<std::int64_t> out;
  if (list)
    for (const auto& v : *list) out.push_back(v.get<std::int64_t>());
  return out;
}

// Each entry carries the device ID and no reason. With no failures the result is an empty array,
// not null.
Json DeviceErrors(const std::vector<std::string>& ids) {
  Json out = Json::array();
  for (const auto& id : ids) out.push_back({{"deviceId", id}});
  return out;
}

// Returns a reference, so the error has to outlive the call; the static local provides that and is
// built once, on first use.
const errors::Error& NoDeployer() {
  static const errors::Error e("device software deployment is not available");
  return e;
}

}  // namespace

bool mutationResolver::IsOwnApplication(std::int64_t id) const {
  return std::find(m_->ownApplicationIDs.begin(), m_->ownApplicationIDs.end(), id) !=
         m_->ownApplicationIDs.end();
}

// Stores the chosen versions in one transaction, then has the recommended policy checked for the
// devices that took them. The policy is looked up first, so nothing is stored when there is none.
errors::Result<Answer> mutationResolver::resolveSelectFirmwares(
    const graphql::ResolveParams& p) const {
  if (!m_->deployer) return tl::unexpected(NoDeployer());
  auto policy = m_->deployer->PolicyExists(types::FirmwarePolicyType::kQivrRecommended);
  if (!policy) return errors::Fail("there is no qivr recommended policy");
  std::vector<std::string> started, refused;
  {
    auto tx = m_->store->MustBegin(true);
    struct Rollback {
      eventsource::Transaction& tx;
      ~Rollback() { tx.MustRollback(); }
    } rb{tx};
    if (const Json* list = Member(InputOf(p), "upgrade")) {
      for (const auto& entry : *list) {
        const auto on = Texts(Member(entry, "on"));
        const std::string version = entry.at("set").get<std::string>();
        // Entries are validated as the loop reaches them, not beforehand. That is harmless to
        // earlier entries' consistency because the guard rolls all of them back: if the second
        // entry has an overlong version, the first one's selections are undone too.
        if (AnyTooLong(on)) return errors::Fail("invalid device ID");
        if (TooLong(version)) return errors::Fail("invalid selected firmware");
        for (const auto& id : on) {
          // There are three outcomes: an error ends the request and rolls back, true puts the
          // device among the started ones, and false lists it as refused while the loop goes on.
          auto changed = r_->devicesHandler->SetSelectedFirmwaresTx(tx, id, version);
          if (!changed)
            return errors::Fail(errors::Error::WithText(
                changed.error(), fmt::format("error with setting selected firmware: {}",
                                             changed.error().Message())));
          (*changed ? started : refused).push_back(id);
        }
      }
    }
    tx.MustCommit();
  }
  // Runs after the commit, when the selections are stored, and only for devices that accepted
  // theirs. The call is skipped when none did.
  if (!started.empty()) r_->policyHandler->CheckPolicies({policy->ID}, started);
  // The count has to be taken before started is moved into the answer on the return below. With
  // three accepted and one refused device, deploymentCount is 3 and errors has one entry.
  Json out{{"deploymentCount", static_cast<std::int64_t>(started.size())},
           {"errors", DeviceErrors(refused)}};
  return Answer{graphql::Value(std::move(out)), std::move(started)};
}

// Shared by the deploy and install mutations. The detailed cause goes to the log, and the client
// gets a general message. Devices that failed singly are not an error here; they are listed in the
// successful result.
errors::Result<SoftwareDeployer::Deployed> mutationResolver::DeployApps(
    const std::vector<DeviceApplicationIDs>& apps) const {
  if (!m_->deployer) return tl::unexpected(NoDeployer());
  auto done = m_->deployer->DeployApplications(apps, false);
  if (!done) {
    logging::Warnf("failed to deploy applications err: {}", done.error());
    return errors::Fail("failed to deploy applications");
  }
  return done;
}

errors::Result<graphql::Value> mutationResolver::resolveDeployApplications(
    const graphql::ResolveParams& p) const {
  std::vector<DeviceApplicationIDs> apps;
  if (const Json* list = Member(InputOf(p), "deviceApps"))
    for (const auto& e : *list)
      apps.push_back({e.at("deviceId").get<std::string>(), Ints(Member(e, "appIds"))});
  auto done = DeployApps(apps);
  if (!done) return tl::unexpected(done.error());
  return graphql::Value(Json{{"startedDeploymentsCount", done->started},
                             {"errors", DeviceErrors(done->failedDeviceIDs)}});
}

errors::Result<graphql::Value> mutationResolver::resolveInstallApplication(
    const graphql::ResolveParams& p) const {
  auto devices =
      getDeviceIDsFromDeviceSelection(*r_->devicesHandler, Member(InputOf(p), "selection"));
  if (!devices) return errors::Failf("error in deviceSelection: {}", devices.error().Message());
  const std::int64_t app = InputOf(p).at("appId").get<std::int64_t>();
  // Tested before any deployment is requested, so a refused application leaves no deployment and
  // no user event behind.
  if (IsOwnApplication(app))
    return errors::Fail("cannot install the site controller itself as an application");
  std::vector<DeviceApplicationIDs> apps;
  // Turns one application and many devices into the per-device form the deployer takes: app 7 on
  // devices A and B becomes {A, {7}} and {B, {7}}.
  for (const auto& d : *devices) apps.push_back({d, {app}});
  auto done = DeployApps(apps);
  if (!done) return tl::unexpected(done.error());
  std::vector<userevent::Event> events;
  const std::string user = UserIDOf(p.context);
  // Events are made only after the deployment call as a whole has succeeded, one for each selected
  // device, and are recorded together in a single call.
  for (const auto& d : *devices) {
    userevent::Data data;
    data.Device = userevent::Device{d};
    data.App = userevent::App{std::to_string(app), ""};
    events.push_back(userevent::NewUserEvent(user, "application-install", std::move(data)));
  }
  Record(events);
  return graphql::Value(Json{{"startedDeploymentsCount", done->started},
                             {"errors", DeviceErrors(done->failedDeviceIDs)}});
}

errors::Result<graphql::Value> mutationResolver::resolveRemoveApplication(
    const graphql::ResolveParams& p) const {
  if (!m_->deployer) return tl::unexpected(NoDeployer());
  const Json& in = InputOf(p);
  std::int64_t removed = 0;
  Json failed = Json::array();
  // Handles one device and application pair and books it either in removed or in failed. A failure
  // never ends the request, so the two totals together cover every pair that was tried.
  auto remove = [&](const std::string& device, std::int64_t app, bool logFailure) {
    // The controller's own application is listed as a failure without asking the deployer, and the
    // remaining pairs are still processed.
    if (IsOwnApplication(app)) {
      failed.push_back({{"deviceId", device}, {"appId", app}});
      return;
    }
    if (auto st = m_->deployer->RemoveApplication(device, app, false); !st) {
      if (logFailure)
        logging::Warnf("Failed to remove Application: {} on Device: \"{}\" err: {}", app, device,
                       st.error());
      failed.push_back({{"deviceId", device}, {"appId", app}});
      return;
    }
    ++removed;
  };
  const Json* list = Member(in, "removeApps");
  // A non-empty removeApps list takes precedence, and appIds and deviceSelection are then ignored.
  // Otherwise every application is removed from every selected device: two devices and three
  // applications make six attempts.
  if (list && !list->empty()) {
    for (const auto& e : *list)
      for (const auto& d : Texts(Member(e, "deviceIds")))
        remove(d, e.at("appId").get<std::int64_t>(), true);
  } else {
    const auto apps = Ints(Member(in, "appIds"));
    // With no applications there is nothing to do, so the empty answer is given before the device
    // selection is even resolved.
    if (apps.empty())
      return graphql::Value(Json{{"removedAppsCount", 0}, {"errors", Json::array()}});
    auto devices =
        getDeviceIDsFromDeviceSelection(*r_->devicesHandler, Member(in, "deviceSelection"));
    if (!devices) return tl::unexpected(devices.error());
    for (const auto& d : *devices)
      for (auto app : apps) remove(d, app, false);
  }
  return graphql::Value(Json{{"removedAppsCount", removed}, {"errors", std::move(failed)}});
}

errors::Result<graphql::Value> mutationResolver::resolveSetApplicationState(
    const graphql::ResolveParams& p) const {
  const Json& in = InputOf(p);
  const Json* states = Member(in, "appStates");
  if (!states || states->empty())
    return graphql::Value(Json{{"setAppStateCount", 0}, {"errors", Json::array()}});
  // All entries are checked before any state is set, so a single own application refuses the
  // entire request. Removal differs: there it only fails the pair concerned.
  for (const auto& s : *states)
    if (IsOwnApplication(s.at("appId").get<std::int64_t>()))
      return errors::Fail("you are not allowed to specify the application ID of the SC itself");
  if (!m_->deployer) return tl::unexpected(NoDeployer());
  std::int64_t count = 0;
  Json failed = Json::array();
  auto set = [&](const std::string& device, const Json& s) {
    const std::int64_t app = s.at("appId").get<std::int64_t>();
    // Only success or failure is kept; the reason is not logged or returned. The state text is
    // handed over as received.
    if (m_->deployer->SetApplicationState(device, app, s.at("state").get<std::string>())) {
      ++count;
    } else {
      failed.push_back({{"deviceId", device}, {"appId", app}});
    }
  };
  // With a usable selection it decides for every entry; otherwise each entry names its own devices.
  auto devices =
      getDeviceIDsFromDeviceSelection(*r_->devicesHandler, Member(in, "deviceSelection"));
  // The count is per device and entry: two selected devices and three states make six calls, and
  // the deviceIds inside the entries are not read in this branch.
  if (devices) {
    for (const auto& d : *devices)
      for (const auto& s : *states) set(d, s);
  } else {
    for (const auto& s : *states) {
      const auto own = Texts(Member(s, "deviceIds"));
      if (own.empty())
        return errors::Fail(
            "deviceIds in an AppState can not be empty when deviceSelection is not provided");
      for (const auto& d : own) set(d, s);
    }
  }
  return graphql::Value(Json{{"setAppStateCount", count}, {"errors", std::move(failed)}});
}

errors::Result<graphql::Value> mutationResolver::resolveSetSystemManagedApplications(
    const graphql::ResolveParams& p) const {
  if (!m_->deployer) return tl::unexpected(NoDeployer());
  const auto apps = Ints(Member(InputOf(p), "appIds"));
  // The detailed error and the list of IDs go to the log only, while the client gets a general
  // message.
  if (auto st = m_->deployer->AddDULOsToSystemManagedDULOPolicy(apps); !st) {
    logging::Warnf("Failed to add DULOs {} to System Managed DULO Policy: {}", fmt::join(apps, " "),
                   st.error());
    return errors::Fail("failed to set system managed applications");
  }
  return EmptyPayload();
}

errors::Result<graphql::Value> mutationResolver::resolveSetFirmwarePolicy(
    const graphql::ResolveParams& p) const {
  if (!m_->deployer) return tl::unexpected(NoDeployer());
  const std::string user = UserIDOf(p.context);
  if (const Json* list = Member(InputOf(p), "policies")) {
    // Entries take effect one after another. An error ends the loop at that entry, when the
    // earlier ones have already been handed to the deployer and their events recorded.
    for (const auto& e : *list) {
      const std::string rule = e.at("rule").get<std::string>();
      if (!m_->deployer->IsSupportedFirmwarePolicyRule(rule))
        return errors::Fail("unsupported Rule");
      auto devices =
          getDeviceIDsFromDeviceSelection(*r_->devicesHandler, Member(e, "deviceSelection"));
      if (!devices) return tl::unexpected(devices.error());
      if (auto st = m_->deployer->SetFirmwarePolicyRule(rule, *devices); !st)
        return tl::unexpected(st.error());
      // Recorded only once the rule was set for this entry's devices, with one event for each
      // device.
      for (const auto& d : *devices) {
        userevent::Data data;
        data.Device = userevent::Device{d};
        data.FirmwarePolicyRule = rule;
        Record({userevent::NewUserEvent(user, "firmware-policy-set", std::move(data))});
      }
    }
  }
  return EmptyPayload();
}

errors::Result<graphql::Value> mutationResolver::resolveSetAutomatedFirmwareUpgrades(
    const graphql::ResolveParams& p) const {
  if (!m_->deployer) return tl::unexpected(NoDeployer());
  const bool automated = InputOf(p).at("automated").get<bool>();
  if (auto st = m_->deployer->SetAutomatedFirmwareUpgrades(automated); !st)
    return tl::unexpected(st.error());
  userevent::Data data;
  // True is recorded as "ASAP" and false as "MANUAL". The event follows the deployer call, so a
  // refused change leaves no event.
  data.UpgradeAutomation = automated ? "ASAP" : "MANUAL";
  Record({userevent::NewUserEvent(UserIDOf(p.context), "automated-firmware-upgrades-set",
                                  std::move(data))});
  return EmptyPayload();
}

}  // namespace devicemanagement
