/*
 * Reads the installed applications from devices into their stored records, and starts, stops,
 * restarts or removes applications through the device client. An operation on one application
 * decides from the stored record, sends its request and then reads the list from the device again,
 * so that the record follows the change. No transaction is held open during a device call.
 * Deployment records that were left unfinished are concluded in two ways: by comparing the
 * installed version with the intended one, or by their age. Registered observers are told when an
 * application goes over to running.
 */
#include "devicesoftwaredeployer/applications/applications.h"

// The installed applications of the site devices, kept in the device records, and the
// operations on single applications: start, stop, restart, remove; the starts of the
// application policies; interrupted and stalled deployments.
#include <algorithm>
#include <set>

#include "base/log/log.h"
#include "base/text/text.h"
#include "devices/handler.h"
#include "devicesoftwaredeployer/context/queries.h"
#include "devicesoftwaredeployer/desired/desired.h"
#include "devicesoftwaredeployer/firmwaredeployment/firmwaredeployment.h"
#include "pkg/zemra/zemra.h"

namespace devicesoftwaredeployer {
namespace {

using Installed = std::vector<types::InstalledApplication>;
using Deploys = std::vector<types::ApplicationDeployment>;
using namespace std::chrono_literals;

constexpr auto kStaleAfter = 20min;
// Goes into the status text, while kStaleAfter does the comparing; the two must be changed
// together.
constexpr int kStaleMinutes = 20;

const char* const kNoAccess = "no access to device";
const char* const kBlocked = "operations are not allowed on this app";
// RemoveApplication recognises this case by comparing the error text, so getInstalledApplication
// has to return it without wrapping it.
const char* const kNotInstalled = "device does not have the app installed";

// Turns 4-12-1 into 4.12.1. Versions are stored in the dotted form, and
// finishOngoingApplicationDeployments compares them as plain text, so both sides need the same
// form.
std::string Dashes(std::string v) {
  std::replace(v.begin(), v.end(), '-', '.');
  return v;
}

// Idle counts as running, so an idle application is neither started again nor taken for a failed
// start.
bool RunningOrIdle(const types::ApplicationStatus& s) {
  return s == types::ApplicationStatus::kRunning || s == types::ApplicationStatus::kIdle;
}

bool Finished(const types::ApplicationDeployment& r) {
  return r.State == types::ApplicationDeploymentState::kCompleted ||
         r.State == types::ApplicationDeploymentState::kFailed;
}

// A record exactly 20 minutes old is not stale yet, and a completed or failed one never becomes
// so.
bool Stale(const types::ApplicationDeployment& r, const timeutil::Time& now) {
  return !Finished(r) && now - r.StateChanged > kStaleAfter;
}

// The device answered 404: it has no application platform. Judged by the status, not by
// "404" anywhere in the text (a port or an address can hold those digits).
bool NotFound(const errors::Error& err) {
  // The outermost error that carries a status code decides: a 500 wrapped around a 404 gives
  // false. The message text is consulted only if no error in the chain has a code.
  for (const errors::Error* e = &err; e != nullptr; e = e->Cause()) {
    if (auto code = zemra::StatusCodeOf(*e)) return *code == 404;
  }
  return err.Message().find("status 404") != std::string::npos;
}

std::string Joined(const Installed& list) {
  std::string out;
  for (const auto& a : list) {
    if (!out.empty()) out += ", ";
    out += a.String();
  }
  return out;
}

}  // namespace

Applications::Applications(Context& ctx, DesiredVersions& desired, FirmwareDeployment& firmware)
    : ctx_(ctx), desired_(desired), firmware_(firmware) {}

// Guards the operations requested for single applications. The policy starts do not ask it, so a
// blocked application can still be started through a policy.
bool Applications::shouldApplicationBeBlockedFromBeingOperatedOn(std::int64_t id,
                                                                 const std::string& name,
                                                                 const std::string& nice_name) {
  // Without an ID the application cannot be told apart by number, so it is blocked whatever its
  // name.
  if (id == 0) return true;
  if (name == types::kSceneProviderApplication) return true;
  // 328106 is also one of the system managed defaults: policies deploy it, but it cannot be
  // stopped, restarted or removed without force.
  static const std::set<std::int64_t> always{412994, 413024, 413926, 413923, 328106};
  if (always.contains(id)) return true;
  // These two are open to operations only in the devicehost mode.
  if (ctx_.settings.deploymentMode() != "devicehost" && (id == 413622 || id == 413902)) return true;
  return text::ToLower(nice_name) == "tarnsitecontroller" ||
         text::ToLower(name) == "tarnsitecontroller";
}

// Builds one list from two sources on the device, the application list and the package manager,
// and replaces the stored list with it. One source is enough; if neither can be used, the stored
// list stays as it is.
errors::Result<Installed> Applications::updateInstalledApplications(const types::Device& d) {
  if (!ctx_.deps.applicationDeployer) return errors::Fail("no device application client");
  const auto& api = *ctx_.deps.applicationDeployer;
  const auto target = devices::ToZemraDevice(d);
  Installed list;
  // Set without returning only when the device answered 404, since such a device may still have a
  // package manager. Any other error ends the method below.
  std::optional<errors::Error> list_error;
  if (auto details = api.ListDetails(ctx_.stop, target); !details) {
    list_error = details.error();
    if (NotFound(details.error())) {
      logging::Debugf("[{}] Failed to get detailed application list, does not support DULO: {}",
                      d.DeviceID, details.error());
    } else {
      // A list the device failed to give (time-out, refusal) is not an empty list: keeping
      // the stored one spares a needless reinstall.
      logging::Debugf("[{}] Failed to get detailed application list: {}", d.DeviceID,
                      details.error());
      return errors::Fail(
          errors::Error::Wrap(details.error(), "failed to get detailed application list"));
    }
  } else {
    for (const auto& a : *details) {
      types::InstalledApplication e;
      e.Name = a.Name;
      e.NiceName = a.NiceName;
      e.Version = Dashes(a.Version);
      // Versions 2 to 4 share one name, so the major version is appended: version 3-1-0 gives TARN
      // Kess Trivane 3, as in the default table. Only the first character is looked at.
      if (e.NiceName.rfind("TARN Kess Trivane", 0) == 0 && !a.Version.empty() &&
          (a.Version[0] == '2' || a.Version[0] == '3' || a.Version[0] == '4')) {
        e.NiceName = fmt::format("{} {}", e.NiceName, a.Version[0]);
      }
      e.ID = a.ApplicationID;
      e.Status = types::ApplicationStatus(a.Status);
      e.ConfigurationPage = a.ConfigurationPage;
      // Stored with the entry for readers of the record; the operations work it out again for
      // themselves.
      e.OperationsBlocked = shouldApplicationBeBlockedFromBeingOperatedOn(e.ID, e.Name, e.NiceName);
      list.push_back(std::move(e));
    }
  }
  if (auto pm = api.PackageManagerGetInfo(target); !pm) {
    logging::Debugf("[{}] Device has no packagemanager.cgi", d.DeviceID);
    // A missing package manager matters only if the application list failed too. Otherwise the
    // entries collected above are stored.
    if (list_error) {
      return errors::Fail(fmt::format(
          "device returned error on both application/list.cgi ({}) and packagemanager.cgi ({})",
          list_error->Message(), pm.error().Message()));
    }
  } else {
    // These entries get no application ID and no OperationsBlocked value here, so lookups by ID
    // are meant for the entries of the first source.
    for (const auto& item : pm->Generation3Apps()) {
      types::InstalledApplication e;
      e.Name = item.ID;
      e.NiceName = item.String();
      e.Version = Dashes(item.VersionName);
      e.Status = item.State == "active" ? types::ApplicationStatus::kRunning
                                        : types::ApplicationStatus::kStopped;
      e.ConfigurationPage = item.MainPage;
      list.push_back(std::move(e));
    }
  }
  // The patch names only the device and its list, so other fields of the possibly older d are not
  // written back. An empty list is stored as well, for example after a 404 and a package manager
  // without applications.
  types::Device patch;
  patch.DeviceID = d.DeviceID;
  patch.InstalledApplications = list;
  auto tx = ctx_.es.MustBegin(true);
  if (auto st = tx.Put(patch); !st) {
    // Only a warning: the list came from the device and is still returned, though the record keeps
    // the old one.
    logging::Warnf("[{}] Failed to put device in database: {}", d.String(), st.error());
    tx.MustRollback();
  } else {
    tx.MustCommit();
  }
  if (!list.empty())
    logging::Debugf("[{}] Updated installed applications to {}", d.String(), Joined(list));
  return list;
}

errors::Result<Installed> Applications::updateInstalledApplicationsWithRetries(
    const types::Device& d) {
  // At least one try is made, even if the setting is zero or negative, so the placeholder error
  // below is always overwritten.
  const int attempts = std::max(1, ctx_.settings.applications.listAttempts);
  errors::Result<Installed> last = errors::Fail("no attempt");
  for (int i = 0; i < attempts; ++i) {
    last = updateInstalledApplications(d);
    if (last) return last;
    if (!ctx_.sleep(ctx_.settings.applications.retryDelay)) break;
  }
  return last;
}

// Access is checked from the given records, and the stop between devices. The result is dropped on
// purpose, so one failing device does not keep the others from being read.
void Applications::updateDevicesInstalledApplications(const std::vector<types::Device>& devices) {
  for (const auto& d : devices) {
    if (ctx_.stop.stop_requested()) return;
    if (d.IsAccessOk()) (void)updateInstalledApplications(d);
  }
}

void Applications::updateAllDevicesInstalledApplications() {
  updateDevicesInstalledApplications(allSiteDevices(ctx_));
}

// Does nothing and reports success unless the given entry is stopped. Neither d nor e is changed:
// the new list goes to the stored record, so e still shows the old status after a successful
// start.
errors::Status Applications::startApplication(const types::Device* d,
                                              const types::InstalledApplication* e) {
  if (d == nullptr || !d->InstalledApplications || e == nullptr) {
    return errors::Fail("nil parameter or device has no InstalledApplications");
  }
  if (e->Status != types::ApplicationStatus::kStopped) return {};
  logging::Infof("Starting application {} ({}) on device {}", e->NiceName, e->ID, d->DeviceID);
  if (!ctx_.deps.applicationDeployer) return errors::Fail("no device application client");
  if (auto st =
          ctx_.deps.applicationDeployer->Start(ctx_.stop, devices::ToZemraDevice(*d), e->Name);
      !st) {
    return errors::Fail(errors::Error::WithText(
        st.error(), fmt::format("failed to start application {}: {}", text::Quote(e->Name),
                                st.error().Message())));
  }
  // An accepted request does not prove that the application runs, so the device is asked again.
  // Running and idle both count as started.
  auto list = updateInstalledApplications(*d);
  if (!list) {
    return errors::Fail(errors::Error::Wrap(list.error(), "failed to get installed applications"));
  }
  for (const auto& a : *list) {
    if (a.ID == e->ID && !RunningOrIdle(a.Status)) {
      return errors::Fail("app has the wrong state even after a successful start request");
    }
  }
  return {};
}

// Each try gets the same entry, whose status stays stopped, so the start request is sent again
// even if the previous try failed only while reading the list.
errors::Status Applications::startApplicationWithRetries(const types::Device* d,
                                                         const types::InstalledApplication* e) {
  const int attempts = std::max(1, ctx_.settings.applications.startAttempts);
  errors::Status last;
  for (int i = 0; i < attempts; ++i) {
    last = startApplication(d, e);
    if (last) return last;
    if (!ctx_.sleep(ctx_.settings.applications.retryDelay)) break;
  }
  return last;
}

// Starts what is stopped, with retries, and gives up at the first application that fails. A policy
// with automatic start disabled is skipped as a whole, unlike in startPolicyApplications.
errors::Status Applications::startInstalledApplicationsInPolicy(const types::Policy& p,
                                                                const types::Device& d) {
  if (!d.InstalledApplications || !p.Settings || !p.Settings->ApplicationDeploy ||
      p.Settings->ApplicationDeploy->DisableAutoStart) {
    return {};
  }
  for (auto id : p.Settings->ApplicationDeploy->Applications) {
    const auto* e = d.InstalledApplication(id);
    if (e == nullptr || e->Status != types::ApplicationStatus::kStopped) continue;
    if (auto st = startApplicationWithRetries(&d, e); !st) {
      return errors::Fail(errors::Error::WithText(
          st.error(),
          fmt::format("failed to start application {}: {}", e->String(), st.error().Message())));
    }
  }
  return {};
}

// The periodic counterpart: one try for each application, and a failure is logged so that the
// others still get their turn.
void Applications::startPolicyApplications(const types::Device& d) {
  if (!d.InstalledApplications) return;
  std::vector<types::Policy> policies;
  {
    auto tx = ctx_.es.Begin(false);
    if (!tx) {
      logging::Errorf("Failed to start transaction: {}", tx.error());
      return;
    }
    policies = getDeviceApplicationDeployPolicies(*tx, d.DeviceID);
    // Ended before the starts, which wait for the device and write the record in a transaction of
    // their own.
    tx->MustRollback();
  }
  for (const auto& p : policies) {
    // Dereferenced without a check, so getDeviceApplicationDeployPolicies must return only
    // policies that have these settings.
    const auto& s = *p.Settings->ApplicationDeploy;
    for (auto id : s.Applications) {
      // Disabled automatic start holds back only the user managed defaults here: with the flag
      // set, 8546 is skipped, while 500000 in the same policy is still started.
      if (s.DisableAutoStart && isDefaultUserManagedDULO(id)) continue;
      const auto* e = d.InstalledApplication(id);
      if (e == nullptr) continue;
      if (auto st = startApplication(&d, e); !st) {
        logging::Infof("[{}] Failed to start application {}: {}", d.DeviceID, text::Quote(e->Name),
                       st.error());
      }
    }
  }
}

void Applications::startDevicesPolicyApplications(const std::vector<types::Device>& devices) {
  for (const auto& d : devices) {
    if (ctx_.stop.stop_requested()) return;
    if (d.IsAccessOk()) startPolicyApplications(d);
  }
}

void Applications::startAllDevicesPolicyApplications() {
  startDevicesPolicyApplications(allSiteDevices(ctx_));
}

// Returns copies taken from a finished read transaction, so the caller may use them during slow
// device calls; the record can change in the meantime.
errors::Result<std::pair<types::Device, types::InstalledApplication>>
Applications::getInstalledApplication(const std::string& device_id, std::int64_t app_id) {
  auto tx = ctx_.es.MustBegin(false);
  types::Device d;
  auto st = tx.Get(device_id, &d);
  tx.MustRollback();
  if (!st) return errors::Fail(errors::Error::Wrap(st.error(), "failed to obtain device"));
  const auto* e = d.InstalledApplication(app_id);
  if (e == nullptr) return errors::Fail(kNotInstalled);
  // Copied while d still holds the entry, because d is moved out in the next statement.
  auto entry = *e;
  return std::make_pair(std::move(d), std::move(entry));
}

// Removing an application that is not installed succeeds, so a removal can be repeated. With
// force, the block check is skipped, but access to the device is still required.
errors::Status Applications::RemoveApplication(const std::string& device_id, std::int64_t app_id,
                                               bool force) {
  auto got = getInstalledApplication(device_id, app_id);
  if (!got) {
    if (got.error().Message() == kNotInstalled) return {};
    return errors::Fail(got.error());
  }
  const auto& [d, e] = *got;
  if (!d.IsAccessOk()) return errors::Fail(kNoAccess);
  if (!force && shouldApplicationBeBlockedFromBeingOperatedOn(e.ID, e.Name, e.NiceName)) {
    return errors::Fail(kBlocked);
  }
  if (!ctx_.deps.applicationDeployer) return errors::Fail("no device application client");
  if (auto st = ctx_.deps.applicationDeployer->Remove(ctx_.stop, devices::ToZemraDevice(d), e.Name);
      !st) {
    return st;
  }
  // An error here means the list could not be read, not that the removal failed. The stored record
  // still shows the application then, and a repeated call sends the request again.
  if (auto list = updateInstalledApplicationsWithRetries(d); !list) {
    return errors::Fail(errors::Error::Wrap(
        list.error(), "failed to obtain installed applications after removing dulo"));
  }
  logging::Infof("[{}] Removed application {}", d.String(), e.String());
  return {};
}

// Asking for running or idle starts the application, asking for stopped stops it, and any other
// state is refused.
errors::Status Applications::SetApplicationState(const std::string& device_id, std::int64_t app_id,
                                                 const types::ApplicationStatus& state) {
  auto got = getInstalledApplication(device_id, app_id);
  if (!got) return errors::Fail(got.error());
  const auto& [d, e] = *got;
  if (!d.IsAccessOk()) return errors::Fail(kNoAccess);
  // Worked out early but applied only once a change is needed: a blocked application already in
  // the wanted state gives success, not an error.
  const bool blocked = shouldApplicationBeBlockedFromBeingOperatedOn(e.ID, e.Name, e.NiceName);
  if (!ctx_.deps.applicationDeployer) return errors::Fail("no device application client");
  const auto& api = *ctx_.deps.applicationDeployer;
  const auto target = devices::ToZemraDevice(d);
  errors::Status st;
  const char* verb = nullptr;
  if (RunningOrIdle(state)) {
    if (RunningOrIdle(e.Status)) return {};
    if (blocked) return errors::Fail(kBlocked);
    st = api.Start(ctx_.stop, target, e.Name);
    verb = "Started";
  } else if (state == types::ApplicationStatus::kStopped) {
    if (e.Status == types::ApplicationStatus::kStopped) return {};
    if (blocked) return errors::Fail(kBlocked);
    st = api.Stop(ctx_.stop, target, e.Name);
    verb = "Stopped";
  } else {
    return errors::Fail(fmt::format("unsupported application status {}", text::Quote(state)));
  }
  // A refused request leaves the stored list alone; it is read again only after a request that
  // went through.
  if (!st) return st;
  if (auto list = updateInstalledApplicationsWithRetries(d); !list) {
    return errors::Fail(errors::Error::Wrap(
        list.error(), "failed to obtain installed applications after setting dulo status"));
  }
  logging::Infof("[{}] {} application {}", d.String(), verb, e.String());
  return {};
}

// Sends the request whatever the stored status is, so a stopped application is not treated
// differently. Unlike a removal, an application that is not installed is an error.
errors::Status Applications::RestartApplication(const std::string& device_id, std::int64_t app_id) {
  auto got = getInstalledApplication(device_id, app_id);
  if (!got) {
    return errors::Fail(errors::Error::Wrap(got.error(), "failed to get installed application"));
  }
  const auto& [d, e] = *got;
  if (!d.IsAccessOk()) return errors::Fail(kNoAccess);
  if (shouldApplicationBeBlockedFromBeingOperatedOn(e.ID, e.Name, e.NiceName)) {
    return errors::Fail(kBlocked);
  }
  if (!ctx_.deps.applicationDeployer) return errors::Fail("no device application client");
  if (auto st =
          ctx_.deps.applicationDeployer->Restart(ctx_.stop, devices::ToZemraDevice(d), e.Name);
      !st) {
    // A request the stop ended proves nothing about the device: the task runs again at the
    // next start. An answer of the device is a failure, stop or not.
    if (ctx_.stop.stop_requested() && zemra::IsHTTPConnectionError(st.error()))
      return errors::Fail(errors::Error::Of(
          types::ErrInterrupted, fmt::format("restart of application {} broken off by the stop: {}",
                                             e.Name, st.error().what())));
    return st;
  }
  if (auto list = updateInstalledApplicationsWithRetries(d); !list) {
    // The restart went out; sending it again at the next start would restart twice. The
    // periodic list update reads the list then.
    if (ctx_.stop.stop_requested()) {
      logging::Infof("[{}] Restarted application {}; its list is read at the next start",
                     d.String(), e.String());
      return {};
    }
    return errors::Fail(errors::Error::Wrap(
        list.error(), "failed to obtain installed applications after restarting dulo"));
  }
  return {};
}

void Applications::updateAllDevicesDesiredApplications() {
  std::vector<std::string> ids;
  for (const auto& d : allSiteDevices(ctx_)) ids.push_back(d.DeviceID);
  desired_.addToDesiredApplicationBatch(ids);
}

// Concludes deployments that were cut off. Pending ones are left as they are and the policies are
// checked again for the device; ongoing ones are completed or failed in the stored record.
void Applications::finishOngoingApplicationDeployments(const std::vector<types::Device>& devices) {
  for (const auto& d : devices) {
    if (!d.ApplicationDeploys) continue;
    bool ongoing = false;
    for (const auto& r : *d.ApplicationDeploys) {
      if (r.State == types::ApplicationDeploymentState::kPending) {
        ctx_.deps.policyHandler->CheckPolicies(
            {kUserManagedApplicationPolicyID, kSystemManagedApplicationPolicyID}, {d.DeviceID});
      } else if (r.State == types::ApplicationDeploymentState::kOngoing) {
        ongoing = true;
      }
    }
    if (!ongoing) continue;
    // The list as stored now: only the records that are still ONGOING are concluded.
    auto tx = ctx_.es.MustBegin(true);
    types::Device stored;
    if (auto st = tx.Get(d.DeviceID, &stored); !st) {
      logging::Warnf("[{}] Failed to get device from database: {}", d.DeviceID, st.error());
      tx.MustRollback();
      continue;
    }
    const auto now = timeutil::Time::Now();
    bool changed = false;
    auto list = stored.ApplicationDeploys.value_or(Deploys{});
    for (auto& r : list) {
      if (r.State != types::ApplicationDeploymentState::kOngoing) continue;
      // Judged by the stored installed list, so the verdict is only as fresh as the last
      // updateInstalledApplications. With 4.2.0 as the target, a stored 4.2.0 completes the
      // record; 4.1.9 or no entry at all fails it.
      const auto* e = stored.InstalledApplication(r.ID);
      if (e != nullptr && e->Version == r.ToVersion) {
        r.State = types::ApplicationDeploymentState::kCompleted;
      } else {
        r.State = types::ApplicationDeploymentState::kFailed;
        r.Status = "Site controller shut down during installation";
      }
      r.StateChanged = now;
      changed = true;
    }
    // The given record may be older than the stored one: if the deployment has been concluded
    // since, there is nothing to write.
    if (!changed) {
      tx.MustRollback();
      continue;
    }
    types::Device patch;
    patch.DeviceID = d.DeviceID;
    patch.ApplicationDeploys = std::move(list);
    tx.MustPut(patch);
    tx.MustCommit();
  }
}

// Fails records whose state has not changed for too long. On success d receives the stored
// deployments, unless it had no stale record to begin with; on an error d stays as it was.
errors::Status Applications::failOldOngoingAndPendingApplicationDeployments(types::Device& d) {
  const auto now = timeutil::Time::Now();
  // Looks at the given record first, so that no write transaction is opened in the usual case. The
  // same time is used for the second test below, which keeps the limit equal for both.
  if (!d.ApplicationDeploys ||
      std::none_of(d.ApplicationDeploys->begin(), d.ApplicationDeploys->end(),
                   [&](const auto& r) { return Stale(r, now); })) {
    return {};
  }
  auto tx = ctx_.es.Begin(true);
  if (!tx) return errors::Fail(errors::Error::Wrap(tx.error(), "failed to begin transaction"));
  // A failed rollback is only logged, so that the caller gets the error that led to it.
  auto rollback = [&] {
    if (auto rb = tx->Rollback(); !rb)
      logging::Warnf("Failed to rollback transaction: {}", rb.error());
  };
  // Only the records stale in the stored list change; the rest of the device read earlier
  // is not written back.
  types::Device stored;
  if (auto st = tx->Get(d.DeviceID, &stored); !st) {
    rollback();
    return errors::Fail(errors::Error::Wrap(st.error(), "failed to put device"));
  }
  auto list = stored.ApplicationDeploys.value_or(Deploys{});
  bool changed = false;
  for (auto& r : list) {
    // Tested again on the stored list, as a record may have moved on since d was read.
    if (!Stale(r, now)) continue;
    r.State = types::ApplicationDeploymentState::kFailed;
    r.Status = fmt::format("State has not changed for at least {} minutes", kStaleMinutes);
    changed = true;
  }
  if (!changed) {
    rollback();
    // The stored list proved newer than the one in d, so the caller gets it although nothing is
    // written.
    d.ApplicationDeploys = stored.ApplicationDeploys;
    return {};
  }
  types::Device patch;
  patch.DeviceID = d.DeviceID;
  // Copied, not moved, because d takes over the list once the commit has succeeded.
  patch.ApplicationDeploys = list;
  if (auto st = tx->Put(patch); !st) {
    rollback();
    return errors::Fail(errors::Error::Wrap(st.error(), "failed to put device"));
  }
  if (auto st = tx->Commit(); !st) {
    rollback();
    return errors::Fail(errors::Error::Wrap(st.error(), "failed to commit"));
  }
  d.ApplicationDeploys = std::move(list);
  return {};
}

// The shared pointer keeps the observer alive for as long as it is registered here.
void Applications::RegisterAppStartedObserver(std::int64_t application_id,
                                              std::shared_ptr<AppStartedObserver> observer) {
  appStartedObservers_.emplace_back(application_id, std::move(observer));
}

// Reports a change to running, not the state itself: an application that is running in both lists
// is passed over. Without an earlier list, each running application with an observer counts as
// just started; without a later list nothing is reported.
void Applications::notifyAppObservers(
    const std::optional<std::vector<types::InstalledApplication>>& before,
    const std::optional<std::vector<types::InstalledApplication>>& after) {
  if (!after) return;
  for (const auto& app : *after) {
    auto item = std::find_if(appStartedObservers_.begin(), appStartedObservers_.end(),
                             [&](const auto& o) { return o.first == app.ID; });
    if (item == appStartedObservers_.end() || app.Status != "Running") continue;
    bool was_running = false;
    for (const auto& b : before.value_or(std::vector<types::InstalledApplication>{})) {
      // Idle does not count as running here, unlike in RunningOrIdle, so going from Idle to
      // Running notifies the observer.
      if (b.ID == app.ID && b.Status == "Running") was_running = true;
    }
    if (!was_running) item->second->AppStarted(app.ID);
  }
}

}  // namespace devicesoftwaredeployer
