/*
 * Chooses the applications a device still lacks, uploads their binaries and decides the outcome by
 * reading the device's installed list again. Control runs from deployAllApplications through
 * shouldDeployApplication to deployApplication, installApplication and ensureAppIsDeployed, while
 * setApplicationDeployState writes each change of state into the stored device. Those writes use
 * short transactions of their own, so no transaction stays open during a download or upload.
 * DeployApplications is the request side: in one transaction it stores selections, pending records
 * and policy changes, then asks the policy handler to check the affected policies once the commit
 * has gone through.
 */
#include "devicesoftwaredeployer/applications/applications.h"

// Application deployment: which desired applications a policy installs on a device, one
// attempt at a time under the deployer's application deploy lock, the deployment records in
// the device record, and the deployment requests of the management API and onboarding.
#include <algorithm>
#include <set>

#include "base/log/log.h"
#include "base/text/text.h"
#include "base/utils/version.h"
#include "devices/handler.h"
#include "devicesoftwaredeployer/context/queries.h"
#include "devicesoftwaredeployer/desired/desired.h"
#include "devicesoftwaredeployer/firmwaredeployment/firmwaredeployment.h"
#include "types/task.h"

namespace devicesoftwaredeployer {
namespace {

using Deploys = std::vector<types::ApplicationDeployment>;
using State = types::ApplicationDeploymentState;
using namespace std::chrono_literals;

// shouldDeployApplication lets this ID through only when the deployment mode is "devicehost".
constexpr std::int64_t kDeviceHostOnlyApplication = 414262;
// Counted from the failed record's StateChanged, and used for policies that are not manual. A
// failure 23 hours old still blocks the application; at exactly 24 hours it no longer does.
constexpr auto kFailedBlocksAutomatic = 24h;

// DeployApplications refuses a whole request that names one of these IDs.
bool IsOwnApplication(std::int64_t id) { return id == 413926 || id == 413923; }

// Applications never deployed to the device that hosts the site controller; none here.
bool NeverOnHostDevice(std::int64_t) { return false; }
bool IsHostDevice(const types::Device&) { return false; }

// Linear search; an empty list contains nothing.
bool Contains(const std::vector<std::int64_t>& list, std::int64_t id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// ASCII letters, digits, dot, underscore and hyphen. Slashes, percent signs and spaces are dropped
// from upload names, so a name can't carry a path separator.
bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// The record with the ID replaced in place, or appended.
void PutRecord(Deploys& list, const types::ApplicationDeployment& r) {
  // Replacing on a match keeps a list that has one record per ID that way, and leaves the order of
  // the others unchanged.
  for (auto& e : list) {
    if (e.ID == r.ID) {
      e = r;
      return;
    }
  }
  list.push_back(r);
}

// Missing settings read as an empty list, so callers need no check of their own.
std::vector<std::int64_t> PolicyApps(const types::Policy& p) {
  if (!p.Settings || !p.Settings->ApplicationDeploy) return {};
  return p.Settings->ApplicationDeploy->Applications;
}

}  // namespace

// Builds the name from the last path segment of the URL, then from the hash, then from a fixed
// word, so the result is never empty. For example "files/my%20app.msi?v=2" is cut to
// "files/my%20app.msi", its last segment is "my%20app.msi", and dropping the percent sign gives
// "my20app.msi".
std::string applicationUploadFileName(const std::string& url, const std::string& hash) {
  // The query and fragment go first, because a slash inside them would otherwise be taken for the
  // last one of the path.
  std::string path = url.substr(0, url.find_first_of("?#"));
  if (auto scheme = path.find("://"); scheme != std::string::npos) {
    auto slash = path.find('/', scheme + 3);
    // A URL with a host but no path leaves an empty string here, so the host name never becomes
    // the file name and the hash is used instead.
    path = slash == std::string::npos ? std::string() : path.substr(slash);
  }
  std::string segment =
      path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
  std::string out;
  for (char c : segment) {
    if (IsNameChar(c)) out += c;
  }
  // Names of dots only would read as folders.
  if (out.find_first_not_of('.') == std::string::npos) out.clear();
  // Also reached when the path ends in a slash, since the segment after it is empty. The hash goes
  // through the same character filter.
  if (out.empty()) {
    for (char c : hash) {
      if (IsNameChar(c)) out += c;
    }
  }
  if (out.empty()) out = "application";
  return out;
}

// Runs from the cheap refusals to the version comparison: complete data, policy, deployment mode,
// selection or recent failure, and last what the device has installed. Each refusal is logged with
// its reason, except that an application allowing downgrades returns its comparison directly.
bool Applications::shouldDeployApplication(const types::Policy& p, const types::Device& d,
                                           const types::DesiredApplication& a) {
  // Without a version there is nothing to compare, and deployApplication needs the other three to
  // fetch the binary.
  if (a.Version.empty() || a.URLToBin.empty() || a.APIKeyToBin.empty() || a.Hash.empty()) {
    logging::Warnf(
        "[{}] Tried to check if application need to deploy but has empty fields, "
        "DesiredApplication: {}",
        d.DeviceID, a.String());
    return false;
  }
  if (!p.Settings || !p.Settings->ApplicationDeploy) {
    logging::Debugf("[{}] Policy {} has no ApplicationDeploy", d.DeviceID, p.String());
    return false;
  }
  if (!Contains(p.Settings->ApplicationDeploy->Applications, a.ID)) {
    logging::Debugf("[{}] App {} is not in policy {}", d.DeviceID, a.ID, p.String());
    return false;
  }
  if (a.ID == kDeviceHostOnlyApplication && ctx_.settings.deploymentMode() != "devicehost") {
    logging::Debugf("[{}] App {} should only be deployed on a DeviceHost", d.DeviceID, a.ID);
    return false;
  }
  if (NeverOnHostDevice(a.ID) && IsHostDevice(d)) {
    logging::Debugf("[{}] App {} should not be deployed on a DeviceHost", d.DeviceID, a.ID);
    return false;
  }
  // A manual policy asks only for a selection, so a recent failure does not hold back an
  // application that was selected. The failure pause belongs to the automatic branch, where the
  // same policy check would otherwise retry a failing application each time.
  if (p.Manual.value_or(false)) {
    if (!d.AppIsSelected(a.ID)) {
      logging::Debugf("[{}] Policy {} is manual and app {} is not selected", d.DeviceID, p.String(),
                      a.ID);
      return false;
    }
  } else if (auto r = d.ApplicationDeployment(a.ID);
             r && r->State == State::kFailed &&
             timeutil::Time::Now() - r->StateChanged < kFailedBlocksAutomatic) {
    logging::Debugf("[{}] Policy {} is automatic and app {} has a failed deployment recently",
                    d.DeviceID, p.String(), a.ID);
    return false;
  }
  const auto* installed = d.InstalledApplication(a.ID);
  // A device with no installed list at all is treated like one whose list lacks the application:
  // it gets deployed.
  if (!d.InstalledApplications || installed == nullptr) return true;
  for (const auto& s : ctx_.deviceInfo->SupportedApplications()) {
    // With downgrades allowed, any difference in version is enough: installed 2.0 and desired 1.9
    // gives true here, while the comparison below would refuse it.
    if (s.ID == a.ID && s.AllowDowngrade) return installed->Version != a.Version;
  }
  // A result of -1 means the installed version is the lower one. Installed 1.2 against desired 1.3
  // goes on to true; 1.3 against 1.3, or 1.4 against 1.3, is refused.
  if (utils::CompareVersion(installed->Version, a.Version) != -1) {
    logging::Debugf(
        "[{}] Device already has application ({}) version higher or equal ({}) to desired "
        "version ({})",
        d.DeviceID, a.ID, installed->Version, a.Version);
    return false;
  }
  return true;
}

// Gives the first match in the order of the device's desired list, or nothing when none qualifies
// or the device has no such list.
std::optional<types::DesiredApplication> Applications::applicationToInstall(
    const types::Policy& p, const types::Device& d) {
  for (const auto& a : d.DesiredApplications.value_or(std::vector<types::DesiredApplication>{})) {
    if (shouldDeployApplication(p, d, a)) return a;
  }
  return std::nullopt;
}

std::vector<types::DesiredApplication> Applications::allApplicationsToInstall(
    const types::Policy& p, const types::Device& d) {
  std::vector<types::DesiredApplication> out;
  for (const auto& a : d.DesiredApplications.value_or(std::vector<types::DesiredApplication>{})) {
    if (shouldDeployApplication(p, d, a)) out.push_back(a);
  }
  return out;
}

// Picks the list once from a single read of the device, then deploys the entries in order. The
// status returned is that of the last attempt made, so a failure of an earlier application shows
// in the log and its record rather than in the result.
errors::Status Applications::deployAllApplications(const std::string& device_id,
                                                   const types::Policy& p) {
  types::Device d;
  {
    auto tx = ctx_.es.Begin(false);
    if (!tx)
      return errors::Fail(errors::Error::Wrap(tx.error(), "failed to start database transaction"));
    auto st = tx->Get(device_id, &d);
    // The read transaction ends before the status is looked at, so it is closed on both paths and
    // not held during the deployments.
    tx->MustRollback();
    if (!st)
      return errors::Fail(errors::Error::Wrap(st.error(), "failed to get device from database"));
  }
  const auto list = allApplicationsToInstall(p, d);
  if (list.empty()) {
    logging::Debugf("[{}] Will not deploy any applications", d.String());
    return {};
  }
  std::vector<std::int64_t> ids;
  for (const auto& a : list) ids.push_back(a.ID);
  logging::Debugf("[{}] Will attempt to deploy {} applications: {}", d.String(), list.size(),
                  fmt::join(ids, " "));
  // A setting of zero or less still gives one attempt.
  const int attempts = std::max(1, ctx_.settings.applications.deployAttempts);
  errors::Status last;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& a = list[i];
    // The pause comes before each application but the first. When sleep returns false the run ends
    // with the status of the application before.
    if (i > 0 && !ctx_.sleep(ctx_.settings.applications.betweenApplications)) return last;
    for (int n = 1; n <= attempts; ++n) {
      last = deployApplication(p, d, a);
      if (last) break;
      // With three attempts, failures one and two are followed by a pause and another try; the
      // third is logged at info level and the loop moves on to the next application.
      if (n < attempts) {
        logging::Debugf("[{}] Failed application deployment attempt {}/{} for {} ({}): {}",
                        d.String(), n, attempts, text::Quote(a.Name), a.ID, last.error());
        if (!ctx_.sleep(ctx_.settings.applications.attemptPause)) return last;
      } else {
        logging::Infof("[{}] Failed application deployment after {} attempts for {} ({}): {}",
                       d.String(), attempts, text::Quote(a.Name), a.ID, last.error());
      }
    }
  }
  return last;
}

// Takes the device by value, so each attempt works on its own copy and its changes to the record
// list and installed list do not reach the next attempt.
errors::Status Applications::deployApplication(const types::Policy& p, types::Device d,
                                               const types::DesiredApplication& a) {
  if (!d.DesiredApplications) return errors::Fail("device has no DesiredApplications");
  // Held until return, so download, upload, the check of the installed list and the start of the
  // application all finish before another deployment takes the lock.
  std::lock_guard deploy(applicationDeployLock_);
  if (!ctx_.deps.deployStorage) return errors::Fail("no software storage");
  auto bin = ctx_.deps.deployStorage->GetApplicationBinary(a.URLToBin, a.APIKeyToBin, a.Hash);
  if (!bin) {
    return errors::Fail(errors::Error::WithText(
        bin.error(), fmt::format("failed to retrieve application binary {}: {}",
                                 text::Quote(a.URLToBin), bin.error().Message())));
  }
  types::ApplicationDeployment record;
  record.ID = a.ID;
  record.Name = a.Name;
  record.ToVersion = a.Version;
  // FromVersion stays unset when the application is not installed yet, which the log line below
  // shows as "uninstalled".
  if (const auto* e = d.InstalledApplication(a.ID)) record.FromVersion = e->Version;
  record.StateChanged = timeutil::Time::Now();
  record.Status = "";
  if (!d.ApplicationDeploys) d.ApplicationDeploys = Deploys{};
  // Changes the local copy only. The stored device first sees the record when installApplication
  // marks it ONGOING.
  PutRecord(*d.ApplicationDeploys, record);
  logging::Infof("[{}] Deploying application {} ({}): {} -> {}", d.DeviceID, text::Quote(a.Name),
                 a.ID, record.FromVersion.value_or("uninstalled"), record.ToVersion);
  const bool disable = p.Settings && p.Settings->ApplicationDeploy &&
                       p.Settings->ApplicationDeploy->DisableAutoStart;
  // The start is skipped only if both hold: the policy disables auto start and
  // isDefaultUserManagedDULO accepts the ID. Other applications are started whatever the policy
  // says.
  const bool auto_start = !(disable && isDefaultUserManagedDULO(a.ID));
  auto st = installApplication(d, record, a.URLToBin, a.Hash, *bin->file, auto_start);
  // The file is let go before the lock that came with it, so whoever takes that lock next does not
  // find it still in use here.
  bin->file.reset();
  if (bin->lock.owns_lock()) bin->lock.unlock();
  return st;
}

// Takes one record from ONGOING to COMPLETED or FAILED, or back to its earlier content when a stop
// interrupts the check. An upload error does not end the method, because the device's own list
// decides whether the version arrived.
errors::Status Applications::installApplication(types::Device& d,
                                                types::ApplicationDeployment& record,
                                                const std::string& url, const std::string& hash,
                                                devicesoftwarestorage::File& file,
                                                bool auto_start) {
  // Must be read before the next line overwrites the stored record, or there would be nothing to
  // restore after an interruption.
  const auto before = storedApplicationDeploy(d.DeviceID, record.ID);
  setApplicationDeployState(record, State::kOngoing, d.DeviceID);
  errors::Status upload;
  if (auto size = file.Size(); !size) {
    upload = errors::Fail(size.error());
  } else if (!ctx_.deps.applicationDeployer) {
    upload = errors::Fail("no device application client");
  } else {
    upload = ctx_.deps.applicationDeployer->SendDuloToDevice(
        devices::ToZemraDevice(d), file, *size, applicationUploadFileName(url, hash), ctx_.stop);
  }
  auto installed = ensureAppIsDeployed(record, d, upload);
  if (!installed && errors::Is(installed.error(), types::ErrInterrupted)) {
    // Neither completed nor failed: the record goes back to what it was, so that the next
    // start's policy check reads the device's list and deploys again if it still lacks the
    // version. Left ONGOING, the start-up would fail it from the list stored before.
    restoreApplicationDeploy(d.DeviceID, record.ID, before);
    logging::Infof(
        "[{}] Deployment of application {} broken off by the stop; its record is as "
        "it was before",
        d.DeviceID, record.ID);
    return errors::Fail(installed.error());
  }
  if (!installed) {
    setApplicationDeployFailed(record, d.DeviceID, installed.error().Message());
    return errors::Fail(installed.error());
  }
  // The fresh list has to be in the device before the lookup below, which would otherwise find the
  // old version or no entry at all.
  d.InstalledApplications = *installed;
  if (auto_start) {
    if (const auto* e = d.InstalledApplication(record.ID)) {
      // A failed start is only logged: the version is installed, so the deployment still counts as
      // completed. The record's duration includes the time spent on these start attempts.
      if (auto st = startApplicationWithRetries(&d, e); !st) {
        logging::Infof("[{}] Failed to start application {}: {}", d.DeviceID, record.ID,
                       st.error());
      }
    }
  }
  setApplicationDeployState(record, State::kCompleted, d.DeviceID);
  return {};
}

// Returns the installed list if it holds the wanted version, and otherwise an error telling an
// interrupted check from a real failure. Only the ErrInterrupted case makes installApplication
// restore the record.
errors::Result<std::vector<types::InstalledApplication>> Applications::ensureAppIsDeployed(
    const types::ApplicationDeployment& record, const types::Device& d,
    const errors::Status& upload) {
  auto list = updateInstalledApplicationsWithRetries(d);
  // Must come before the general failure below, which would get the record marked FAILED. A stop
  // matters only if the read failed; a list that was read is still judged.
  if (!list && ctx_.stop.stop_requested()) {
    // The stop ended the reads or their pauses: whether the device installed it is not known.
    return errors::Fail(errors::Error::Of(
        types::ErrInterrupted,
        fmt::format("checking the installed applications broken off by the stop: {}",
                    list.error().Message())));
  }
  if (!list) {
    logging::Infof("[{}] Failed to determine if application is deployed: {}", d.DeviceID,
                   list.error());
    return errors::Fail(list.error());
  }
  for (const auto& e : *list) {
    // The version must match exactly; a higher one on the device does not count as this
    // deployment's success.
    if (e.ID == record.ID && e.Version == record.ToVersion) return list;
  }
  // The upload error comes first because it explains the missing version better than the general
  // message below.
  if (!upload) return errors::Fail(upload.error());
  logging::Infof("[{}]Application {} not installed/updated after deployment", d.DeviceID,
                 record.ID);
  return errors::Fail("the application was not installed/updated");
}

// Updates the caller's record and stores it, so the StartTime set at ONGOING is still there when
// the final state is written.
void Applications::setApplicationDeployState(types::ApplicationDeployment& record,
                                             const State& state, const std::string& device_id) {
  const auto now = timeutil::Time::Now();
  record.State = state;
  record.StateChanged = now;
  if (state == State::kOngoing) record.StartTime = now;
  // One time value serves both StateChanged and the duration. ONGOING at 10:00:00 and COMPLETED at
  // 10:01:30 gives 90; parts of a second are cut off. Without a StartTime no duration is set.
  if ((state == State::kCompleted || state == State::kFailed) && record.StartTime) {
    record.Duration =
        std::chrono::duration_cast<std::chrono::seconds>(now - *record.StartTime).count();
  }
  // Other writers (requests, checks) change the other records meanwhile: this write touches
  // only its own.
  auto tx = ctx_.es.MustBegin(true);
  types::Device stored;
  Deploys list;
  // The list is read again inside the write transaction, because the caller's copy of the device
  // may be older than what others have stored.
  if (auto st = tx.Get(device_id, &stored); st && stored.ApplicationDeploys) {
    list = *stored.ApplicationDeploys;
  }
  PutRecord(list, record);
  // The patch names only the device ID and the deployment list, leaving the caller's possibly
  // outdated copies of other fields out of the write.
  types::Device patch;
  patch.DeviceID = device_id;
  patch.ApplicationDeploys = std::move(list);
  tx.MustPut(patch);
  tx.MustCommit();
  logging::Infof("[{}, {}] Deploy Application -> {}", text::Quote(device_id), record.ID, state);
}

std::optional<types::ApplicationDeployment> Applications::storedApplicationDeploy(
    const std::string& device_id, std::int64_t id) {
  auto tx = ctx_.es.MustBegin(false);
  types::Device stored;
  const bool got = static_cast<bool>(tx.Get(device_id, &stored));
  tx.MustRollback();
  // An unreadable device and a device without this record both give no value, which
  // restoreApplicationDeploy takes as "there was no record".
  if (!got) return std::nullopt;
  return stored.ApplicationDeployment(id);
}

void Applications::restoreApplicationDeploy(
    const std::string& device_id, std::int64_t id,
    const std::optional<types::ApplicationDeployment>& before) {
  auto tx = ctx_.es.MustBegin(true);
  types::Device stored;
  if (!tx.Get(device_id, &stored)) {  // the device is gone: nothing to put back
    tx.MustRollback();
    return;
  }
  // Starts from the list as stored now, so changes to other applications' records since the
  // deployment began are kept.
  Deploys list = stored.ApplicationDeploys.value_or(Deploys{});
  if (before) {
    PutRecord(list, *before);
  } else {
    // There was no record before this deployment, so putting things back means removing the one it
    // added.
    std::erase_if(list, [id](const auto& r) { return r.ID == id; });
  }
  types::Device patch;
  patch.DeviceID = device_id;
  patch.ApplicationDeploys = std::move(list);
  // A failed write is logged and rolled back without telling the caller, which reports the
  // interruption either way.
  if (auto st = tx.Put(patch); !st) {
    logging::Warnf("[{}] Failed to restore the deployment record of application {}: {}", device_id,
                   id, st.error());
    tx.MustRollback();
    return;
  }
  tx.MustCommit();
}

void Applications::setApplicationDeployFailed(types::ApplicationDeployment& record,
                                              const std::string& device_id,
                                              const std::string& text) {
  // Set before the state change, because that call stores the whole record, text included.
  record.Status = text;
  setApplicationDeployState(record, State::kFailed, device_id);
  logging::Warnf("[{}] Failed to deploy application {}: {}", device_id, record.String(), text);
}

// Stores nothing: it returns the changed list and the number of records set to PENDING, and the
// caller writes the list in its own transaction.
std::pair<Deploys, std::int64_t> Applications::setApplicationDeployStatesToPending(
    const std::string& device_id, const std::vector<std::int64_t>& ids, const types::Device& d) {
  (void)device_id;
  Deploys list = d.ApplicationDeploys.value_or(Deploys{});
  std::int64_t count = 0;
  for (auto id : ids) {
    const types::DesiredApplication* desired = nullptr;
    if (d.DesiredApplications) {
      for (const auto& a : *d.DesiredApplications) {
        if (a.ID == id) {
          desired = &a;
          break;
        }
      }
    }
    // An ID the device has no desired version for gets no record and is not counted; the rest of
    // the request goes on.
    if (desired == nullptr) continue;
    types::ApplicationDeployment r;
    if (const auto* e = d.InstalledApplication(id)) {
      // Skipped when operations on the application are blocked or the installed version is not
      // lower. With 2.0 installed and 2.0 desired, an older record stays as it is.
      if (e->OperationsBlocked || utils::CompareVersion(e->Version, desired->Version) != -1)
        continue;
      r.FromVersion = e->Version;
    }
    r.ID = id;
    r.Name = desired->Name;
    r.ToVersion = desired->Version;
    r.State = State::kPending;
    r.StateChanged = timeutil::Time::Now();
    // The new record replaces the old one entirely, including its status text and start time. A
    // FAILED state goes with it, so it no longer holds back an automatic policy.
    PutRecord(list, r);
    ++count;
  }
  return {std::move(list), count};
}

// A device that can't be read or written is reported in the result's errors and the others
// continue, while a missing system policy or failed commit fails the whole request.
errors::Result<DeployApplicationsResult> Applications::DeployApplications(
    const DeployApplicationsInput& in, bool add_all) {
  for (const auto& e : in.DeviceApps) {
    // Checked before the transaction opens, so a refused request has changed nothing.
    if (std::any_of(e.AppIDs.begin(), e.AppIDs.end(), IsOwnApplication)) {
      return errors::Fail("you are not allowed to specify the application ID of the SC itself");
    }
  }
  auto tx = ctx_.es.Begin(true);
  if (!tx) return errors::Fail(tx.error());
  bool committed = false;
  // Rolls back on any return or exception before the flag is set. It is declared after the
  // transaction and so destroyed first, while the transaction still exists.
  struct Rollback {
    eventsource::Transaction& tx;
    bool& committed;
    ~Rollback() {
      if (!committed) tx.MustRollback();
    }
  } rollback{*tx, committed};

  std::vector<types::Policy> policies;
  std::optional<types::Policy> system;
  for (auto& [id, p] : tx->MustValueMap<types::Policy>()) {
    // Policies without deployment settings drop out here, which is why the code below can follow
    // the system policy's settings without checking again.
    if (!p.Settings || !p.Settings->ApplicationDeploy) continue;
    if (id == kSystemManagedApplicationPolicyID) system = p;
    // The system policy is in this list too, so an application it already lists is found there and
    // not added again unless add_all is set.
    policies.push_back(p);
  }
  DeployApplicationsResult out;
  std::vector<std::string> device_ids;
  std::set<std::string> remembered;
  std::vector<std::int64_t> additions;
  for (const auto& entry : in.DeviceApps) {
    types::Device d;
    if (auto st = tx->Get(entry.DeviceID, &d); !st) {
      logging::Warnf("Failed to Get device with ID {} during DeployApplications mutation: {}",
                     entry.DeviceID, st.error());
      out.errors.push_back({entry.DeviceID});
      continue;
    }
    auto [list, count] = setApplicationDeployStatesToPending(entry.DeviceID, entry.AppIDs, d);
    types::Device patch;
    patch.DeviceID = entry.DeviceID;
    // Built from this request alone; an entry without application IDs writes an empty selection.
    patch.SelectedApplications = std::vector<types::SelectedApplication>{};
    for (auto id : entry.AppIDs) patch.SelectedApplications->push_back({id});
    patch.ApplicationDeploys = std::move(list);
    if (auto st = tx->Put(patch); !st) {
      logging::Warnf("Failed to Put device with ID {} during DeployApplications mutation: {}",
                     entry.DeviceID, st.error());
      out.errors.push_back({entry.DeviceID});
      continue;
    }
    device_ids.push_back(entry.DeviceID);
    for (auto id : entry.AppIDs) {
      // Takes the first policy that lists the application. With add_all the ID also goes to the
      // system policy, even though another one has it.
      auto listed = std::find_if(policies.begin(), policies.end(), [&](const types::Policy& p) {
        return Contains(PolicyApps(p), id);
      });
      if (listed != policies.end()) remembered.insert(listed->ID);
      if (listed == policies.end() || add_all) additions.push_back(id);
    }
    out.pending += count;
  }
  if (!additions.empty()) {
    // Nowhere to add them: storing the selections alone would leave the requests unserved.
    if (!system) return errors::Fail("System Managed DULO Policy not found");
    auto& apps = system->Settings->ApplicationDeploy->Applications;
    apps.insert(apps.end(), additions.begin(), additions.end());
    tx->MustPut(*system);
    remembered.insert(system->ID);
  }
  // Other policies that list a requested application become manual, so shouldDeployApplication
  // then asks for a selection before installing from them. The system policy keeps its mode, and a
  // policy that is already manual is not written again.
  for (auto& p : policies) {
    if (p.ID == kSystemManagedApplicationPolicyID || !remembered.contains(p.ID)) continue;
    if (p.Manual.value_or(false)) continue;
    p.Manual = true;
    tx->MustPut(p);
  }
  // Set before the commit, so that a failed commit is not followed by a rollback from the guard.
  committed = true;
  if (auto st = tx->Commit(); !st) {
    return errors::Fail(errors::Error::Wrap(st.error(), "failed to commit database transaction"));
  }
  // Comes after the commit so that the check can read the stored selections and policies. The set
  // passes each policy ID once, however many devices or applications led to it.
  ctx_.deps.policyHandler->CheckPolicies(
      std::vector<std::string>(remembered.begin(), remembered.end()), device_ids);
  return out;
}

}  // namespace devicesoftwaredeployer
