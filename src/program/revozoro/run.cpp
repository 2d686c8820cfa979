#include "program/revozoro/run.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include "api/devicemanagement/endpoint.h"
#include "api/devicemanagement/mutations.h"
#include "api/devicemanagement/resolver.h"
#include "api/devicemanagement/schema.h"
#include "api/devicemanagement/subscriptions.h"
#include "api/devicemanagement/systemreports.h"
#include "api/deviceproxy/deviceproxy.h"
#include "api/onboarding/bindings.h"
#include "api/onboarding/onboarding.h"
#include "api/server/api.h"
#include "api/server/server.h"
#include "api/userconnection/userconnection.h"
#include "appfeatures/appfeatures.h"
#include "autoupdate/autoupdate.h"
#include "base/log/log.h"
#include "base/text/text.h"
#include "base/utils/pool.h"
#include "base/utils/scheduler.h"
#include "base/utils/tasks.h"
#include "base/utils/utils.h"
#include "cloud/client.h"
#include "cloud/entitypublisher.h"
#include "cloud/logpublisher.h"
#include "config/config.h"
#include "coresettings/coresettings.h"
#include "database/database.h"
#include "database/sql/schema.h"
#include "database/sql/tasks/cloudtasks.h"
#include "database/sql/tasks/dispatch.h"
#include "database/sql/tasks/tasks.h"
#include "deviceaccount/deviceaccount.h"
#include "devicemodel/devicemodel.h"
#include "devicemodel/sitedevices.h"
#include "devices/policies.h"
#include "devicesoftwaredeployer/dsddbsettings/dsddbsettings.h"
#include "eventsource/eventsource.h"
#include "eventsource/follow.h"
#include "httpproxy/client.h"
#include "httpproxy/environment.h"
#include "httpproxy/httpproxy.h"
#include "installation/installation.h"
#include "metadataevents/metadataevents.h"
#include "pkg/network/ports.h"
#include "pkg/scdiscovery/server.h"
#include "pkg/zemra/restart/restart.h"
#include "pkg/zemra/snapshot/snapshot.h"
#include "pkg/zemra/users/users.h"
#include "pkg/zemranew/zemranew.h"
#include "policy/handler.h"
#include "program/cloudenv.h"
#include "program/hostreport/hostreport.h"
#include "program/profilingendpoint/profilingendpoint.h"
#include "program/program.h"
#include "program/revozoro/applicationworkers.h"
#include "program/revozoro/cloudcertstore.h"
#include "program/revozoro/deployersoftware.h"
#include "program/revozoro/deployertasks.h"
#include "program/revozoro/flags.h"
#include "program/revozoro/metadatasteps.h"
#include "program/revozoro/metricsstep.h"
#include "program/revozoro/reprovisioner.h"
#include "program/revozoro/services.h"
#include "program/revozoro/siteevents.h"
#include "program/revozoro/stopsteps.h"
#include "program/revozoro/uploadsteps.h"
#include "program/revozoro/usereventregistry.h"
#include "program/revozoro/warrantypublisher.h"
#include "program/watchdog/watchdog.h"
#include "provisioning/preprovisioning.h"
#include "provisioning/provisioning.h"
#include "remoteaccess/webrtc/webrtc.h"
#include "restart/restart.h"
#include "site/site.h"
#include "systemlog/systemlog.h"
#include "tasks/client/client.h"
#include "tasks/engine/cloud.h"
#include "tasks/engine/dispatch.h"
#include "tasks/workers/adddevicetositev1/worker.h"
#include "tasks/workers/adddevicetositev2/worker.h"
#include "tasks/workers/configuredevice/worker.h"
#include "tasks/workers/discoverandadddevice/worker.h"
#include "tasks/workers/removedevicefromsite/worker.h"
#include "tasks/workers/settaskstatus/worker.h"
#include "types/register.h"
#include "types/site.h"
#include "warranty/warranty.h"

namespace revozoro {

using namespace std::chrono_literals;

namespace {

// A stop that runs once and is then over: the timer is dropped at its place in the stack.
void OwnTimer(Services& s, std::string name, utils::Periodic timer) {
  s.stops.Own(std::move(name), std::make_shared<utils::Periodic>(std::move(timer)),
              [](utils::Periodic& t) { t.Stop(); });
}

// A task that blocks for as long as it runs (a socket read, a wait on another component), on a
// thread of its own that its stop joins.
void Spawn(Services& s, std::string name, std::function<void(std::stop_token)> task) {
  s.stops
      .Own(std::move(name), std::make_shared<utils::TaskGroup>(),
           [](utils::TaskGroup& t) { t.Stop(); })
      ->Spawn(std::move(task));
}

void StartCrashTimer(Services& s) {
  const std::string v = utils::Getenv("SC_CRASH_RANDOMLY");
  if (v.empty()) return;
  auto parsed = utils::ParseWholeNumber(v, 1);
  if (!parsed) {
    // Only a positive whole number of seconds is a usable setting.
    logging::Panicf("SC_CRASH_RANDOMLY must be a positive whole number of seconds, got {}",
                    text::Quote(v));
  }
  const long n = static_cast<long>(*parsed);
  std::mt19937_64 rng(std::random_device{}());
  const auto d = std::chrono::seconds(std::uniform_int_distribution<long>(0, n - 1)(rng));
  logging::Infof("SC_CRASH_RANDOMLY was given. Will crash in {}.", text::FormatDuration(d));
  OwnTimer(s, "crash timer", s.scheduler.Start(d, [d](std::stop_token) -> utils::Scheduler::Next {
    logger::Fatal(fmt::format("SC_CRASH_RANDOMLY induced crash after {}", text::FormatDuration(d)));
    return std::nullopt;
  }));
}

errors::Status VerifyOtherInstanceNotRunning(const config::Handler& cfg) {
  const auto& ports = cfg.GetFileConfig()->GetPorts();
  if (!network::IsTCPPortFree(static_cast<int>(ports.API))) {
    return errors::Failf("port {} is not free", ports.API);
  }
  if (!network::IsTCPPortFree(static_cast<int>(ports.HTTPDiscovery))) {
    return errors::Failf("port {} is not free", ports.HTTPDiscovery);
  }
  return {};
}

}  // namespace

bool IsAutoUpdateEnabled(bool autoupdate, const std::string& track_name,
                         const std::string& experimental_name) {
  (void)experimental_name;
  static const char* kTracks[] = {"nightly", "alpha",          "beta",
                                  "stable",  "notprovisioned", "experimental"};
  bool on_track = false;
  for (const char* t : kTracks) on_track = on_track || track_name == t;
  return autoupdate && on_track && !program::IsInteractive();
}

errors::Status removeBundlesDir() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return errors::Failf("failed to get cwd: {}", ec.message());
  const auto dir = cwd / "bundles";
  logging::Infof("Removing bundles directory...");
  const auto st = std::filesystem::symlink_status(dir, ec);
  if (ec || st.type() == std::filesystem::file_type::not_found) {
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return errors::Failf("bundles dir '{}' does not exist: {}", dir.string(), ec.message());
  }
  if (std::filesystem::remove_all(dir, ec); ec) {
    return errors::Failf("could not remove bundles dir '{}': {}", dir.string(), ec.message());
  }
  logging::Infof("Bundles dir '{}' was removed", dir.string());
  return {};
}

void HandleReset() {
  std::error_code ec;
  if (!std::filesystem::exists("resetSC", ec) && !ec) return;
  logging::Infof("Deleting DB and resetSC files");
  for (const char* f :
       {"rivizezozud.sqlite3", "rivizezozud.sqlite3-wal", "rivizezozud.sqlite3-shm", "resetSC"}) {
    std::error_code rm;
    if (!std::filesystem::remove(f, rm) || rm) logging::Warnf("could not delete {} file", f);
  }
}

namespace {

// Until the site is provisioned.

void StartProfilingEndpoint(Services& s) {
  profilingendpoint::StartIfEnabled(*s.stops.Own("profiling endpoint",
                                                 std::make_shared<utils::TaskGroup>(),
                                                 [](utils::TaskGroup& t) { t.Stop(); }));
}

void ReadConfigurationAndStartLogging(Services& s) {
  s.config = config::Handler::New(".");
  s.manifest = s.config->GetManifest();
  s.memoryLog = program::InitLogging(s.manifest);
}

// The proxy handed over by the installer, the proxy handler, the cloud client.
void SetUpProxyAndCloudClients(Services& s) {
  if (auto p = installation::Proxy(); p && !p->empty()) {
    logging::Infof("Set proxy from the outside: {}", text::MaskURLPassword(*p));
    if (!s.config->UpdateProxy(*p)) {
      logging::Warnf("could not set proxy {} from {} file", text::MaskURLPassword(*p),
                     installation::kInstallerProxyFile);
    }
  }
  s.proxy = httpproxy::Handler::New(*s.config->GetFileConfig());
  http::client::Options cloud_opts;
  cloud_opts.timeout = 230s;
  cloud_opts.stop = s.stop;  // the stop ends cloud calls in flight, whatever their time-out
  // TARN_SC_CLOUD_CA_FILE: a PEM bundle that the cloud clients verify servers with instead of
  // the system's roots (a test's simulated cloud).
  if (const char* ca = std::getenv("TARN_SC_CLOUD_CA_FILE"); ca != nullptr && *ca != '\0') {
    cloud_opts.ca_file = ca;
  }
  s.cloudClient = std::make_shared<httpproxy::ProxiedClient>(cloud_opts, s.proxy->ProxyFunc());
}

// The release track, read on a handle of its own.
void ReadTrack(Services& s) {
  {
    auto db = sql::MustOpenCreateDB();
    auto [t, err] = provisioning::Track(*db);
    if (err) logging::Panicf("could not get track, err: {}", *err);
    s.track = t;
  }
  logging::Infof("Update track is {}", s.track.String());
}

void UpdateSelfAtStart(Services& s) {
  if (!IsAutoUpdateEnabled(*GetFlags().autoupdate, s.track.name(), s.track.ExperimentalTrack())) {
    logging::Infof("Autoupdate is not enabled");
    return;
  }
  logging::Infof("Autoupdate is enabled");
  // The update client: 30 s, for self-update alone.
  http::client::Options opts;
  opts.timeout = 30s;
  opts.stop = s.stop;
  auto client = std::make_shared<httpproxy::ProxiedClient>(opts, s.proxy->ProxyFunc());
  s.updater = autoupdate::Handler::New(
      [client](const http::client::Request& r) { return client->Do(r); }, s.manifest, s.track);
  s.stops.Hold("self-update", s.updater);
  s.updater->Cleanup();
  if (auto st = s.updater->UpdateIfAvailable(); !st) s.updateError = st.error();
}

void StartWakeupWatchdog(Services& s) {
  if (program::IsInteractive()) return;  // service mode only
  OwnTimer(s, "wake-up watchdog", watchdog::RestartOnWakeupFromSleepRoutine(s.scheduler));
}

// False when the ports are taken and the stop came during the wait before the restart.
bool EnsureSingleInstance(Services& s) {
  auto st = VerifyOtherInstanceNotRunning(*s.config);
  if (st) return true;
  const auto& ports = s.config->GetFileConfig()->GetPorts();
  logging::Errorf(
      "Configured SC ports are not free, Another instance is using required configured ports: "
      "{{API:{} HTTPDiscovery:{}}}, sleep ({}) and restarting, {}",
      ports.API, ports.HTTPDiscovery, text::FormatDuration(300s), st.error());
  restart::MustRestartServiceWithTimeout(300s, s.stop);
  return false;
}

void LogStart(const Services& s) {
  logging::Infof("StartSC: {}, {}, {}, {}, {}", s.manifest.Version, s.config->HostName(),
                 s.config->MachineID(), s.manifest.BuildTime, s.track.String());
}

// Every site, provisioned or not, says so once the start-up is through.
void LogStarted(const Services& s) {
  logging::Infof("Site controller was started");
  logging::Infof("StartedSC: {}, {}, {}, track: {}, {}", s.manifest.Version, s.config->HostName(),
                 s.config->MachineID(), text::Quote(s.track.String()), s.manifest.BuildTime);
}

void OpenDatabase(Services& s) {
  logging::Infof("Initializing database...");
  s.db = database::New();
  logging::Infof("Database was initialized");
}

// The entity store with its seven record types.
void OpenEntityStore(Services& s) {
  logging::Infof("Starting eventSourceHandler...");
  s.entities = std::make_shared<eventsource::Handler>(s.db);
  s.stops.Hold("entity store", s.entities);
  types::RegisterEntityTypes(*s.entities);
  if (auto st = s.entities->EnsureSnapshotTableIsRemoved(); !st) {
    logging::Panicf("snapshot table could not be removed:{}", st.error());
  }
  logging::Infof("EventSourceHandler was initialized");
}

// The device API client of provisioning (device certificates are not verified).
void MakeProvisioningDeviceClient(Services& s) {
  s.deviceClient = zemranew::New(zemranew::NewDeviceHTTPClient());
  s.stops.Hold("device client", s.deviceClient);
}

// The LAN announcer follows the site record.
void MakeLanAnnouncer(Services& s) {
  logging::Infof("Init SC discovery ...");
  auto changes = std::make_shared<scdiscovery::ChangeQueue>();
  s.stops.Own("LAN discovery follower",
              std::make_shared<eventsource::Follower>(
                  FollowSiteChanges(s.entities->ObserveRealtime<types::Site>(), changes)),
              [](eventsource::Follower& f) { f.Stop(); });
  s.announcer = scdiscovery::NewServerHandler(
      static_cast<int>(s.config->GetFileConfig()->GetPorts().HTTPDiscovery), changes,
      [](std::stop_token st, std::chrono::nanoseconds wait) {
        restart::MustRestartServiceWithTimeout(wait, st);
      });
  s.stops.Hold("LAN discovery", s.announcer);
}

// The LAN listeners open; they close before every other stop, as the HTTPS API does, so that
// no client finds the site while it stops.
void StartLanAnnouncing(Services& s) {
  s.announcer->StartAnnouncing();
  s.stops.PushIntake("LAN discovery", [a = s.announcer.get()] { a->Stop(); });
}

void MakeProvisioningHandler(Services& s) {
  logging::Infof("Starting scProvisioningHandler...");
  s.provisioning = provisioning::Handler::New(s.db, s.entities, s.config, {});
  s.stops.Hold("provisioning", s.provisioning);
  // The previous run's panic text waits in the memory sink until a cloud publisher
  // exists to upload it.
}

// Until provisioned, only the provisioning API is served.
void ServeProvisioningAPIWhenUnprovisioned(Services& s) {
  if (s.provisioning->IsProvisioned()) return;
  auto code = provisioning::LoadOrCreateAccessCode(".");
  if (!code) logging::Panicf("could not read the access code: {}", code.error());
  auto api_port = static_cast<int>(s.config->GetFileConfig()->GetPorts().API);
  auto pre = provisioning::StartPreProvisioningServer(*s.provisioning, api_port, *code, s.stop);
  s.shutdownPreProvisioning = pre.shutdown;
  s.stops.PushIntake("provisioning API", [shutdown = pre.shutdown] { (void)shutdown(); });
  s.announcer->SetAnnounceInfoProvider(
      [info = s.provisioning->GetAnnounceInfo(), fc = s.config->GetFileConfig()] {
        scdiscovery::AnnounceInfo a;
        a.ID = info.ID;
        a.Name = info.Name;
        a.Version = info.Version;
        a.APIPort = static_cast<int>(fc->GetPorts().API);
        return a;
      });
}

// False when the stop came first.
bool WaitUntilProvisioned(Services& s, program::Program& program) {
  auto provisioned = std::make_shared<program::Done>();
  Spawn(s, "provisioning wait", [prov = s.provisioning, provisioned](std::stop_token st) {
    if (prov->EnsureProvisioned(st)) provisioned->Close();
  });
  if (program.WaitForExit(provisioned.get(), s.stop)) return false;
  if (auto st = s.shutdownPreProvisioning(); !st) {
    logging::Warnf("HTTPS shutdown error: {}", st.error());
  }
  logging::Infof("Provisioning was completed");
  return true;
}

// The local components.

// After provisioning the track and the cloud environment must be settled.
void SettleTrackAndCloudEnvironment(Services& s) {
  s.track = s.provisioning->Track();
  if (s.track.NotProvisioned()) {
    logging::Panicf("it's not ok with an unprovisioned site at this stage");
  }
  auto env = program::GetCloudEnvironment([&] { return s.provisioning->CloudEnvironment(); },
                                          *GetFlags().cloudenv);
  if (!env) logging::Panicf("{}", env.error());
  s.cloudEnvironment = *env;
}

// The site record's upkeep.
void StartSiteHandler(Services& s) {
  site::Dependencies sd;
  sd.db = s.db;
  sd.eventSource = s.entities;
  sd.proxyHandler = s.proxy;
  sd.configHandler = s.config;
  sd.deploymentMode = s.features.DeploymentMode();
  sd.apiPort = s.config->GetFileConfig()->GetPorts().API;
  sd.maxNbrOfSiteDevices = s.config->GetFileConfig()->MaxNbrOfSiteDevices();
  sd.cloudKey = [prov = s.provisioning] { return prov->CloudKey(); };
  sd.zemraHandler = s.deviceClient;
  s.site = site::Handler::New(std::move(sd));
  s.stops.Hold("site", s.site);
  s.site->Init();
  s.site->Start();
}

void AnnounceProvisionedSite(Services& s) {
  logging::Infof("Set announce message to the provisioned information");
  s.announcer->SetAnnounceInfoProvider([site = s.site] { return site->GetAnnounceInfo(); });
  OwnTimer(s, "burst announcement",
           s.scheduler.Start(3s, [announcer = s.announcer.get()](std::stop_token) {
             announcer->StartBurstAnnouncing();
             return utils::Scheduler::Next();
           }));
}

// The system log, and the self-update that failed at start as its first entry.
void StartSystemLog(Services& s) {
  s.systemLog = std::make_shared<systemlog::Handler>(s.entities, s.site->GetSite().ID,
                                                     systemlog::ProxyChanges(s.proxy));
  s.stops.Hold("system log", s.systemLog);
  if (!s.features.HasAppFeature(appfeatures::AppFeatureSystemLog)) return;
  logging::Infof("Starting systemLogHandler...");
  s.systemLog->Start();
  logging::Infof("SystemLogHandler was started");
  if (s.updateError) s.systemLog->SCUpdateFailed(s.updateError->Message());
}

void UpdateSiteVersion(Services& s) { s.siteRecord = s.site->UpdateSiteVersion(s.track); }

void StartConnectionURLUpdates(Services& s) { s.site->StartConnectionURLListUpdates(); }

void LogHostInformation(Services& s) {
  s.hostReport = program::HostReportSettingsFromEnvironment();
  program::LogScInfo(*s.config, s.track.String(), s.siteRecord, s.hostReport);
  OwnTimer(
      s, "cloud storage check",
      s.scheduler.Start(0s, [client = CloudDo(s), settings = s.hostReport](std::stop_token st) {
        program::LogAWSPKIInfo(st, client, settings);
        return utils::Scheduler::Next();
      }));
}

void StartPeriodicSelfUpdates(Services& s) {
  if (!s.updater) return;
  s.updater->UpdateTrack(s.track);
  s.updater->Start(s.scheduler);
  s.stops.Push("self-update checks", [u = s.updater.get()] { u->Stop(); });
  // The checks are timers of the scheduler; their failures are WARN lines of the host log.
}

// Devices may be answered with Basic authentication as the site record allows.
void MakeAuthenticationObserver(Services& s) {
  auto site_events = s.entities->ObserveRealtime<types::Site>();
  s.authObserver =
      httpnet::NewAuthenticationObserver(s.site->GetSite().AllowBasicAuth.value_or(false));
  s.stops.Own("authentication follower",
              std::make_shared<eventsource::Follower>(
                  FollowAllowBasicAuth(std::move(site_events), s.authObserver)),
              [](eventsource::Follower& f) { f.Stop(); });
}

// The device API layers: one cgi handler over the authentication observer, under every
// device handler of the process.
void MakeDeviceAPILayers(Services& s) {
  logging::Infof("Starting cgiHandlers...");
  s.cgi = cgi::New(s.authObserver);
  s.params = std::make_shared<const param::Handler>(param::New(s.cgi));
  s.dulo = std::make_shared<const dulo::Handler>(dulo::New(s.cgi));
  s.snapshots = std::make_shared<const snapshot::Handler>(snapshot::New(s.cgi));
  s.factoryDefault = std::make_shared<const factorydefault::Handler>(factorydefault::New(s.cgi));
  s.restarts = std::make_shared<const zemra::restart::Handler>(zemra::restart::New(s.cgi));
  s.users = std::make_shared<const users::Handler>(users::New(s.cgi));
  logging::Infof("cgiHandlers was started");
}

// The configuration as the policy engine asks it about the site controller's own serial.
class EngineConfig : public policy::DiduZazidozodeConfig {
 public:
  explicit EngineConfig(std::shared_ptr<config::Handler> cfg) : cfg_(std::move(cfg)) {}
  bool IsDiduZazidozodeSerialNumber(const std::string& serial) const override {
    return cfg_->IsDiduZazidozodeSerialNumber(serial);
  }

 private:
  std::shared_ptr<config::Handler> cfg_;
};

// The policy engine: its store operations serve the inventory's membership changes at once;
// its job loop starts later, after the setting handlers have registered.
void MakePolicyEngine(Services& s) {
  s.siteConfig = std::make_shared<EngineConfig>(s.config);
  s.policy = std::make_shared<policy::Handler>(
      *s.entities,
      policy::Options{.config = s.siteConfig, .deploymentMode = s.features.DeploymentMode()});
  s.stops.Hold("policy engine", s.policy);
}

void SettleDSDCloudBaseURL(Services& s) {
  auto base = program::GetDSDCloudBaseURL(s.cloudEnvironment);
  if (!base) logging::Panicf("{}", base.error());
  s.dsdCloudBaseURL = *base;
}

// Warranty registration; its cloud publisher and its system-log observer come with the cloud
// publisher (ConnectWarranty). Without certificates registrations fail ("tlsPublisher is nil",
// logged) and devices stay unregistered.
void MakeWarranty(Services& s) {
  s.warranty = std::make_shared<warranty::Handler>(
      *s.entities, s.dsdCloudBaseURL, s.siteRecord.ID, s.siteRecord.OrganizationID.value_or(""),
      s.siteRecord.SiteVersion.value_or(""), warranty::SettingsFromEnvironment());
  s.stops.Hold("warranty", s.warranty);
}

// The device inventory over the device API layers, with its inspection; site membership
// changes connect and disconnect the policy engine's site policies and force an inspection.
void StartDeviceInventory(Services& s) {
  logging::Infof("Starting devicesHandler...");
  devices::Dependencies deps;
  deps.eventSource = s.entities.get();
  deps.policies = std::make_shared<devices::EnginePolicyConnections>(s.policy);
  deps.warranty = s.warranty;
  deps.users = s.users;
  deps.snapshots = s.snapshots;
  deps.restarts = s.restarts;
  deps.authenticationObserver = s.authObserver;
  deps.database = s.db;
  devices::Settings settings;
  settings.maxNbrOfSiteDevices = s.config->GetFileConfig()->MaxNbrOfSiteDevices();
  settings.inspection = devices::InspectionSettings::FromEnv();
  s.devices = std::make_shared<devices::Handler>(std::move(deps), settings);
  s.devices->SetDiscovery(std::make_shared<discovery::Handler>("", s.devices.get()));
  s.devices->Start();
  s.stops.Hold("device inventory", s.devices, [](devices::Handler& d) { d.Stop(); });
  logging::Infof("devicesHandler was started");
}

// The twelve core setting kinds, registered with the engine.
void MakeCoreSettings(Services& s) {
  auto cgi = std::make_shared<const coresettings::cgiHandler>(s.params, s.devices, s.stop);
  s.stops
      .Own("core settings",
           std::make_shared<coresettings::Handler>(coresettings::Dependencies{
               s.entities.get(), std::move(cgi), s.policy.get(), s.users, s.devices}))
      ->RegisterHandlers(*s.policy);
}

// The device account handler: registered with the engine, its observers started.
void StartDeviceAccounts(Services& s) {
  auto engine = deviceaccount::NewPolicyHandler(*s.policy);
  s.deviceAccounts = std::make_shared<deviceaccount::Handler>(
      *s.entities, engine, deviceaccount::NewDevicesHandler(s.devices),
      deviceaccount::NewUsersHandler(s.users));
  s.deviceAccounts->RegisterHandlers(*engine);
  logging::Infof("Registered device account password policy handler");
  s.deviceAccounts->Start(s.stop);
  s.stops.Hold("device accounts", s.deviceAccounts, [](deviceaccount::Handler& h) { h.Stop(); });
  logging::Infof("Device account handler was started");
}

void StartPolicyEngine(Services& s) {
  s.policy->Start();
  s.stops.Push("policy engine", [p = s.policy.get()] { p->Stop(); });
  logging::Infof("Policy handler was started");
}

// The command-line flags replace the stored deployer settings.
void ApplyDeployerSettingsFromCommandLine(Services& s) {
  dsddbsettings::HandleCommandLineParameters(*s.db, *GetFlags().recommended_fw_rule,
                                             *GetFlags().use_tracked_tarnos,
                                             dsddbsettings::kNoValue);
}

// The software file store of firmware images and application packages: downloads through the proxy,
// verified against the system's roots (TARN_SC_CLOUD_CA_FILE for a test's simulated cloud).
std::shared_ptr<devicesoftwarestorage::Handler> MakeSoftwareStorage(Services& s) {
  auto limits = devicesoftwarestorage::DownloadLimits::FromEnv();
  http::client::Options opts;
  opts.timeout = limits.timeout;
  opts.stop = s.stop;
  if (const char* ca = std::getenv("TARN_SC_CLOUD_CA_FILE"); ca != nullptr && *ca != '\0') {
    opts.ca_file = ca;
  }
  auto client = std::make_shared<httpproxy::ProxiedClient>(opts, s.proxy->ProxyFunc());
  auto storage =
      std::make_shared<devicesoftwarestorage::Handler>(devicesoftwarestorage::Handler::Options{
          .httpClient = [client](const http::client::Request& r,
                                 const http::client::Sink& sink) { return client->Do(r, sink); },
          .cacheSuffix = "",
          .limits = limits,
          .stop = s.stop});
  return storage;  // the deployer makes its folders (or turns the cache off) as it starts
}

void MakeDeviceSoftwareDeployer(Services& s) {
  logging::Infof("Starting deviceSoftwareDeployer...");
  const auto& t = s.track;
  devicesoftwaredeployer::Dependencies deps{
      .db = s.db,
      .dsdCloudBaseURL = s.dsdCloudBaseURL,
      .eventSource = s.entities.get(),
      .policyHandler = devicesoftwaredeployer::NewPolicyHandler(*s.policy),
      .devicesHandler = s.devices,
      .factoryDefaultHandler = s.factoryDefault,
      .deviceHTTP = s.cgi,
      .authenticationObserver = s.authObserver,
      .useFileCache = true,
      .applicationDeployer = s.dulo,
      .cacheSuffix = "",
      .yuxPoliciesEnabled = t.Alpha() || t.Development() || t.Nightly() || t.Experimental(),
  };
  deps.deployStorage = MakeSoftwareStorage(s);
  devicesoftwaredeployer::Settings settings{
      .site = s.siteRecord,
      .config = s.siteConfig,
      .batchInterval = std::nullopt,
      .deploymentMode = [mode = s.features.DeploymentMode()] { return mode; },
      .track = s.track,
      .cloudClient = [c = s.cloudClient](const http::client::Request& r,
                                         const http::client::Sink& sink) { return c->Do(r, sink); },
      .isDuloRunningAsRoot = false,
  };
  s.deployer = devicesoftwaredeployer::Handler::New(std::move(deps), std::move(settings));
  s.deployer->RegisterHandlers(*devicesoftwaredeployer::NewPolicyHandler(*s.policy));
  s.stops.Hold("device software deployer", s.deployer);
  logging::Infof("deviceSoftwareDeployer was started");
}

// The deployer's stop, and on top of it the policy jobs' stop request: a policy job whose adjust
// the deployer's stop breaks off is then cancelled already and stores no outcome (the engine
// itself is joined with its own stop, later). Stopping twice is harmless.
void PushDeployerStop(Services& s) {
  s.stops.Push("device software deployer", [d = s.deployer.get()] { d->Stop(); });
  s.stops.Push("policy jobs", [p = s.policy.get()] { p->RequestStop(); });
}

void StartDeviceSoftwareDeployer(Services& s) {
  s.deployer->Start();
  PushDeployerStop(s);
  logging::Infof("Started deviceSoftwareDeployer");
}

// The domain firmware binaries must come from: TARN_SC_FIRMWARE_DOWNLOAD_DOMAIN (a host, or
// host:port, with its subdomains) when set, for a test's simulated file host.
std::function<errors::Status(const std::string&)> FirmwareHostVerifier() {
  std::string domain = types::kTarnDownloadDomain;
  if (const char* d = std::getenv("TARN_SC_FIRMWARE_DOWNLOAD_DOMAIN"); d != nullptr && *d != '\0')
    domain = d;
  return [domain](const std::string& url) { return types::VerifyIsTarnHost(url, domain); };
}

void StartDeviceModelCatalogue(Services& s) {
  auto devices = s.stops.Own("catalogue devices",
                             std::make_shared<devicemodel::StoreSiteDevices>(*s.entities));
  auto models = std::make_shared<devicemodel::Handler>(devicemodel::Handler::Options{
      .db = s.db,
      .dsd_cloud_base_url = s.dsdCloudBaseURL,
      .http_client = [c = s.cloudClient](const http::client::Request& r,
                                         const http::client::Sink& sink) { return c->Do(r, sink); },
      .track = s.track.String(),
      .store = s.entities.get(),
      .devices = devices.get(),
      .site = s.siteRecord,
      .host_verifier = FirmwareHostVerifier(),
  });
  models->Start();
  s.stops.Own("device models", models, [](devicemodel::Handler& h) { h.Stop(); });
  logging::Infof("Started devicemodels handler");
}

// The WebRTC application of the devices, over the hidden policy it makes sure of here.
void MakeDeviceRemoteAccess(Services& s) {
  s.deviceRemoteAccess = remoteaccess::NewDeviceHandler(
      {.store = *s.entities,
       .policy = s.policy,
       .devices = s.devices,
       .cgi = s.cgi,
       .site = s.siteRecord,
       .cloudEnv = s.cloudEnvironment,
       .signalingURL = remoteaccess::SignalingServerURL(remoteaccess::SignalingSettingsFromEnv(),
                                                        s.cloudEnvironment),
       .stop = s.stop});
  s.stops.Hold("device remote access", s.deviceRemoteAccess);
  s.deviceRemoteAccess->InitializeDevicePolicy();
}

void StartPeriodicInformationLog(Services& s) {
  OwnTimer(
      s, "periodic information log",
      program::LogPeriodicInfoRoutine(program::PeriodicInfoInputs{
          s.db, s.entities, CloudDo(s), nullptr, nullptr, s.track, s.siteRecord, s.hostReport}));
}

// The HTTPS API and the cloud-facing parts.

void ReadProvisioningInfo(Services& s) {
  auto [info, stored] = s.provisioning->GetProvisioningInfo();
  s.provisioningInfo = std::move(info);
  s.certificatesStored = stored;
}

void MakeReProvisioning(Services& s) {
  if (!s.certificatesStored) return;
  s.reprovision = s.provisioning->NewReProvisionHandler();
  s.stops.Hold("re-provisioning", s.reprovision);
}

// The API server's TLS settings: the site's server certificate from provisioning.
http::TLSConfig GetTLSConfig(const provisioning::Info& info) {
  http::TLSConfig tls;
  tls.certificate_pem = info.ScServerTLSCert.cert_pem;
  tls.private_key_pem = info.ScServerTLSCert.key_pem;
  return tls;
}

// The management API's schema, checked before anything is served: one that does not load
// ends the process.
void LoadAPISchema(Services& s) {
  s.apiSchema = devicemanagement::MustLoadSchema();
  s.stops.Hold("API schema", s.apiSchema);
  devicemanagement::RegisterPermissionDirective(*s.apiSchema);
}

// The API server's activity register, shared by the chain and the GraphQL WebSockets.
void MakeAPIActivity(Services& s) {
  if (s.apiActivity) return;
  s.apiActivity = userconnection::NewUserSession(
      std::make_shared<userconnection::LoggerOf<systemlog::Handler>>(s.systemLog));
  s.stops.Hold("API activity", s.apiActivity);
}

// The management API's mutations over the same handles as its queries.
void RegisterAPIMutations(Services& s, std::shared_ptr<const devicemanagement::ResolverRoot> root) {
  auto restarts = s.stops.Own("API restarts", std::make_shared<utils::TaskGroup>(),
                              [](utils::TaskGroup& t) { t.Stop(); });
  auto m = std::make_shared<devicemanagement::MutationRoot>();
  m->store = s.entities;
  m->site = std::make_shared<devicemanagement::SiteOperationsOf<site::Handler>>(s.site, s.entities);
  m->tasks = std::make_shared<sql::TaskService>(s.db);
  m->userEvents = s.userEvents;
  m->setProxy = [proxy = s.proxy](const std::optional<std::string>& url) {
    return proxy->SetProxy(url ? std::optional<std::string_view>(*url) : std::nullopt);
  };
  m->discoverOnce = [devices = s.devices](const std::vector<std::string>& ranges) {
    return devices->DiscoverOnce(ranges);
  };
  if (s.deployer) m->deployer = std::make_shared<DeployerSoftware>(s.deployer);
  if (s.deviceAccounts)
    m->maintainDeviceAccount = [accounts = s.deviceAccounts](const std::string& user,
                                                             const std::string& password) {
      return accounts->SetAccountInPasswordPolicy({}, user, password);
    };
  if (s.reprovision) m->reProvisionHandler = std::make_shared<APIReProvisioner>(s.reprovision);
  m->remoteAccessHandler = s.remoteAccess;
  m->remoteAccessDeviceHandler = s.deviceRemoteAccess;
  m->reports =
      devicemanagement::NewSystemReports(s.devices, s.policy, {.version = s.manifest.Version});
  m->restartAfter = [tasks = restarts](std::chrono::nanoseconds wait) {
    tasks->Spawn(
        [wait](std::stop_token stop) { restart::MustRestartServiceWithTimeout(wait, stop); });
  };
  devicemanagement::RegisterMutationResolvers(*s.apiSchema, std::move(root), std::move(m));
}

// "/query": the GraphQL service over the schema; its operation counts go out every hour.
void MakeQueryRoute(Services& s) {
  MakeAPIActivity(s);
  auto metrics = std::make_shared<devicemanagement::MetricLogger>();
  metrics->start();
  devicemanagement::EndpointOptions o{.orgID = s.provisioningInfo.OrgID,
                                      .orgCaCertPem = s.provisioningInfo.OrgCaCertPem,
                                      .activity = s.apiActivity,
                                      .metrics = metrics,
                                      .debug = devicemanagement::DebugGQLFromEnv(),
                                      .wsInitTimeout = devicemanagement::WsInitTimeoutFromEnv()};
  devicemanagement::ApplyLimitsFromEnv(o);
  auto root = std::make_shared<devicemanagement::ResolverRoot>();
  root->devicesHandler = s.devices;
  root->policyHandler = s.policy;
  root->dsdHandler =
      std::make_shared<devicemanagement::DeployerInfoOf<devicesoftwaredeployer::Handler>>(
          s.deployer);
  root->configHandler = s.config;
  root->gqlVersion = s.manifest.GQLVersion;
  root->getSite = [site = s.site] { return site->GetSite(); };
  root->proxyURL = [proxy = s.proxy] { return proxy->ProxyURLString(); };
  if (s.deviceAccounts)
    root->deviceAccountHandler =
        std::make_shared<devicemanagement::DeviceAccountsOf<deviceaccount::Handler>>(
            s.deviceAccounts);
  root->track = s.track;
  root->getLogs = [log = s.systemLog](std::int64_t skip, std::int64_t take) {
    return log->GetLogs(skip, take);
  };
  root->dsdSoftware =
      std::make_shared<devicemanagement::DeployerSoftwareOf<devicesoftwaredeployer::Handler>>(
          s.deployer);
  root->getGroupSummary = [tasks = std::make_shared<sql::TaskService>(s.db)](
                              const types::UUID& id) { return tasks->GetGroupSummary(id); };
  devicemanagement::RegisterQueryResolvers(*s.apiSchema, root);
  // The subscription fan-outs follow the store from here on; the site ID is read once.
  auto subscriptions = std::make_shared<devicemanagement::Subscriptions>(
      *s.entities, s.devices->DiscoverDoneChan(), s.site->GetSite().ID,
      devicemanagement::SubscriptionOptionsFromEnv());
  subscriptions->Start();
  s.stops.Own("subscriptions", subscriptions, [](devicemanagement::Subscriptions& f) { f.Stop(); });
  devicemanagement::RegisterSubscriptionResolvers(*s.apiSchema, subscriptions);
  RegisterAPIMutations(s, root);
  s.queryRoute = devicemanagement::NewQueryRoute(devicemanagement::NewGQLServer(s.apiSchema, o), o);
  s.stops.Clear("query route", s.queryRoute);
}

// "/devices/": administrators reach site devices' own web interfaces, authenticated with the
// devices' stored credentials (Basic only while the site allows it).
void MakeDeviceProxy(Services& s) {
  if (!s.certificatesStored) return;
  auto proxy =
      deviceproxy::NewProxy(std::make_shared<deviceproxy::GetterOf<devices::Handler>>(s.devices),
                            deviceproxy::NewTransport(s.authObserver));
  s.devicesRoute = proxy->Routes().second;
  s.stops.Clear("device proxy", s.devicesRoute);
}

// The site's remote-access key, for the management API and onboarding; it connects only once
// started.
void MakeRemoteAccess(Services& s) {
  s.remoteAccess = std::make_shared<remoteaccess::Handler>(
      s.db, [site = s.site](const types::Site& partial) { return site->UpdateSite(partial); },
      s.proxy);
  s.stops.Hold("remote access", s.remoteAccess);
}

// "/onboard": the one-time set-up of a new site, over the site's remote-access key.
void MakeOnboarding(Services& s) {
  if (!s.certificatesStored) return;
  onboarding::Dependencies deps{
      .site = std::make_shared<onboarding::SiteOf<site::Handler>>(s.site),
      .devices = std::make_shared<onboarding::DevicesOf<devices::Handler>>(s.devices, s.entities),
      .deployer = std::make_shared<OnboardingDeployer>(s.deployer, s.db),
      .remoteAccess = s.remoteAccess,
      .remoteAccessDevice = s.deviceRemoteAccess};
  auto handler = s.stops.Own("onboarding", std::make_shared<onboarding::Handler>(
                                               deps, onboarding::TimingFromEnv(), true,
                                               [] { logging::Infof("Onboarding done"); }));
  s.onboardRoute = handler->Routes().second;
  s.stops.Clear("onboarding route", s.onboardRoute);
}

// The edge link to the port the HTTPS API really serves, accepting only the site's server
// certificate there; schedule reloads go to the metadata-event adapter.
std::shared_ptr<target::MessageHandler> MakeEdgeLink(const Services& s) {
  auto settings = remoteaccess::edgelink::SettingsFromEnv();
  settings.api_certificate_pem = s.provisioningInfo.ScServerTLSCert.cert_pem;
  return remoteaccess::edgelink::NewEdgeLinkMessageHandler(
      fmt::format("127.0.0.1:{}", s.servedAPIPort),
      remoteaccess::edgelink::DeviceAccessAddressFromEnv(),
      s.schedulesUpdater ? s.schedulesUpdater : edgelink::NopSchedulesUpdater(),
      std::move(settings));
}

// The site's registration at the signaling service. The library's lines go to the process log.
// WebRTC sessions bridge their data channels to the port the API really serves on, and each
// takes the proxy selected when it starts.
void StartRemoteAccess(Services& s) {
  if (!s.remoteAccess) return;
  ralog::SetCustomLogger(remoteaccess::NewLogAdapter());
  std::vector<std::shared_ptr<target::MessageHandler>> handlers;
  handlers.push_back(MakeEdgeLink(s));  // first: it claims the "downlinkRequest" messages
  handlers.push_back(webrtc::NewWebRTCMessageHandler(
      [proxy = s.proxy] { return proxy ? proxy->ProxyURLString().value_or("") : std::string(); },
      fmt::format("127.0.0.1:{}", s.servedAPIPort)));
  s.remoteAccess->SetClient(std::make_shared<remoteaccess::SignalingClient>(
      std::move(handlers), remoteaccess::Option{.CloudEnv = s.cloudEnvironment,
                                                .OrgID = s.siteRecord.OrganizationID.value_or(""),
                                                .ProxyHandler = s.proxy,
                                                .SiteID = s.siteRecord.ID}));
  s.remoteAccess->Start();
  s.stops.Push("remote access", [r = s.remoteAccess.get()] { r->Stop(); });
}

// On the configured API port, else on a random one, which then goes into the site record.
void ServeHTTPSAPI(Services& s) {
  if (!s.certificatesStored) return;
  MakeAPIActivity(s);
  server::APIServerOptions o;
  o.port = static_cast<int>(s.config->GetFileConfig()->GetPorts().API);
  o.tls = GetTLSConfig(s.provisioningInfo);
  o.routes = server::APIRoutes(s.queryRoute, s.devicesRoute, s.onboardRoute);
  o.org_ca_cert_pem = s.provisioningInfo.OrgCaCertPem;
  o.org_id = s.provisioningInfo.OrgID;
  o.activity = s.apiActivity;
  o.store_random_port = [site = s.site](int port) {
    types::Site update;
    update.APIPort = port;
    site->MustUpdateSite(std::move(update));
  };
  o.stop = s.stop;
  auto started = server::StartAPIServer(o);
  s.servedAPIPort = started.port;
  // The first of the stops: nothing new comes in while the components end.
  s.stops.PushIntake("HTTPS API", [shutdown = started.shutdown] {
    if (auto st = shutdown(); !st && !errors::Is(st.error(), http::ErrServerClosed))
      logging::Warnf("HTTPS shutdown error: {}", st.error());
  });
}

// Task loops that stop together, the last started first, and the runners they share.
struct TaskEngine {
  std::vector<std::unique_ptr<engine::Loop>> loops;
  std::unique_ptr<utils::WorkerPool> runners;
  void Stop() {
    for (auto it = loops.rbegin(); it != loops.rend(); ++it) (*it)->Stop();
    loops.clear();
    if (runners) runners->Stop();
  }
};

// The task dispatchers in the start-up's order; each polls one interval after its start.
// TARN_SC_TASK_DISPATCH_INTERVAL replaces every kind's interval (for tests).
void StartTaskDispatchers(Services& s) {
  auto interval = [](std::chrono::nanoseconds d) {
    return utils::MustEnvVarTime("TARN_SC_TASK_DISPATCH_INTERVAL", d);
  };
  auto engine =
      s.stops.Own("task engine", std::make_shared<TaskEngine>(), [](TaskEngine& e) { e.Stop(); });
  engine->runners = std::make_unique<utils::WorkerPool>(utils::WorkerPool::Options{
      .threads = static_cast<std::size_t>(utils::MustEnvVarInt("TARN_SC_TASK_RUNNERS", 8, 1)),
      .name = "task runner"});
  // On top of the dispatchers' stop: firmware-upgrade tasks wait inside the deployer (for its
  // update window, for a device's progress) until the deployer's own stop.
  PushDeployerStop(s);
  auto add = [&]<class T>(std::shared_ptr<types::TaskWorker<T>> worker, std::int64_t limit,
                          std::chrono::nanoseconds every, std::int64_t concurrency) {
    auto d = std::make_unique<engine::Dispatch<T>>(
        std::move(worker), std::make_shared<sql::DispatchTaskService<T>>(s.db), limit,
        interval(every), concurrency, engine::Pause{}, engine->runners.get());
    d->Start();
    engine->loops.push_back(std::move(d));
  };
  // The table's rows whose collaborators this build has, in the table's order; the deployer
  // rows 8 and 11 come with the deployer's operations.
  add(std::static_pointer_cast<types::TaskWorker<types::AddDeviceV1TaskPayload>>(
          std::make_shared<adddevicetositev1::Worker>(s.devices)),
      100, 15s, 5);
  add(std::static_pointer_cast<types::TaskWorker<types::AddDeviceV2TaskPayload>>(
          std::make_shared<adddevicetositev2::Worker>(
              s.devices,
              adddevicetositev2::RootPasswordSettings{
                  .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
                      utils::MustEnvVarTime("TARN_SC_ROOT_PASSWORD_TIMEOUT", 10s)),
                  .attempts = 11,
                  .pause = std::chrono::duration_cast<std::chrono::milliseconds>(
                      utils::MustEnvVarTime("TARN_SC_ROOT_PASSWORD_RETRY_PAUSE", 1s))},
              s.stop)),
      100, 10s, 5);
  add(std::static_pointer_cast<types::TaskWorker<types::DiscoverAddDeviceTaskPayload>>(
          std::make_shared<discoverandadddevice::Worker>(s.devices)),
      100, 60s, 5);
  auto dsd = std::make_shared<DeployerTasks>(s.deployer);
  add(std::static_pointer_cast<types::TaskWorker<types::SetUpdateWindowTaskPayload>>(
          std::make_shared<setupdatewindow::Worker>(dsd)),
      2, 75s, 2);
  add(std::static_pointer_cast<types::TaskWorker<types::SetMaintenanceWindowTaskPayload>>(
          std::make_shared<setmaintenancewindow::Worker>(dsd)),
      2, 75s, 2);
  add(std::static_pointer_cast<types::TaskWorker<types::ClearUpdateWindowTaskPayload>>(
          std::make_shared<clearupdatewindow::Worker>(dsd)),
      2, 80s, 2);
  add(std::static_pointer_cast<types::TaskWorker<types::UpgradeFirmwareTaskPayload>>(
          std::make_shared<upgradefirmware::Worker>(dsd)),
      5, 85s, 5);
  add(std::static_pointer_cast<types::TaskWorker<types::RestartApplicationTaskPayload>>(
          std::make_shared<restartapplication::Worker>(
              std::make_shared<DeployerApplicationRestarter>(s.deployer))),
      5, 90s, 5);
  add(std::static_pointer_cast<types::TaskWorker<types::SetTaskStatusTaskPayload>>(
          std::make_shared<settaskstatus::Worker>(std::chrono::seconds(1), s.stop)),
      10, 120s, 1);
  add(std::static_pointer_cast<types::TaskWorker<types::ConfigureDeviceTaskPayload>>(
          std::make_shared<configuredevice::Worker>(configuredevice::FromInventory(s.devices))),
      30, 25s, 5);
  add(std::static_pointer_cast<types::TaskWorker<types::UpdateDeviceSoftwareTaskPayload>>(
          std::make_shared<updatedevicesoftware::Worker>(
              std::make_shared<DeployerSoftwareUpgrader>(s.deployer))),
      50, 85s, 10);
  add(std::static_pointer_cast<types::TaskWorker<types::RemoveDeviceFromSiteTaskPayload>>(
          removedevicefromsite::NewWorker(s.devices, s.siteRecord)),
      100, 60s, 1);
}

// The PEM bundle of TARN_SC_CLOUD_CA_FILE, which the mutual-TLS client verifies the cloud
// with as the TLS client does; "" (the system's roots) when unset.
std::string CloudRootsPEM() {
  const char* ca = std::getenv("TARN_SC_CLOUD_CA_FILE");
  if (ca == nullptr || *ca == '\0') return "";
  std::ifstream in(ca, std::ios::binary);
  if (!in) logging::Panicf("could not read TARN_SC_CLOUD_CA_FILE {}", text::Quote(ca));
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The cloud certificate renewer's hosts and limits. TARN_SC_CERT_RENEW_INTERVAL shortens the
// daily check for tests; TARN_SC_CERT_MAX_ANSWER_BYTES bounds the certificate answers.
cloud::RenewerOptions CloudCertRenewerOptions() {
  return {.issueURL = program::CertIssueURLTemplate(),
          .renewURL = program::CertRenewURLTemplate(),
          .heartbeatURL = program::CloudAPIURLTemplate() + "/heartbeats",
          .interval = utils::MustEnvVarTime("TARN_SC_CERT_RENEW_INTERVAL", 24h),
          .maxAnswerBytes = static_cast<std::size_t>(
              utils::MustEnvVarInt("TARN_SC_CERT_MAX_ANSWER_BYTES", 102400, 1))};
}

void RemoveLeftoverBundles() {
  if (auto st = removeBundlesDir(); !st)
    logging::Infof("failed to remove bundles dir: {}", st.error());
}

// The site's request signer and the cloud publisher's identity and TLS client.
void MakeCloudPublisher(Services& s) {
  auto signer = s.site->Signer();
  if (!signer) logging::Panicf("{}", signer.error());
  s.publisher = std::make_shared<cloud::Publisher>(cloud::PublisherConfig{
      .trackName = std::string(s.track.name()),
      .experimentalTrack = s.track.ExperimentalTrack(),
      .cloudEnv = s.cloudEnvironment,
      .signer = *signer,
      .orgID = s.siteRecord.OrganizationID.value_or(""),
      .siteID = s.siteRecord.ID,
      .mode = s.features.DeploymentMode(),
      .version = s.manifest.Version,
      .proxyFunc = s.proxy->ProxyFunc(),
      .cloudCertificate = [prov = s.provisioning]() -> std::optional<cloud::ClientCertificate> {
        auto [info, found] = prov->GetProvisioningInfo();
        if (!found) return std::nullopt;
        return cloud::ClientCertificate{info.ScCloudTLSCert.cert_pem, info.ScCloudTLSCert.key_pem};
      },
      .tlsHTTPClient = s.cloudClient,
      .mtlsRootsPEM = CloudRootsPEM(),
      .certStore = std::make_shared<ProvisioningCertStore>(s.provisioning),
      .renewer = CloudCertRenewerOptions()});
  s.publisher->Start();
  // Its stop ends the cloud certificate renewal.
  s.stops.Hold("cloud publisher", s.publisher, [](cloud::Publisher& p) { p.Stop(); });
}

// The heartbeat, whose connected state the site record follows. TARN_SC_HEARTBEAT_INTERVAL
// shortens the 140 s for tests; TARN_SC_HEARTBEAT_MAX_404_BODY bounds the 404 body it reads.
void StartHeartbeat(Services& s) {
  s.heartbeat = std::make_shared<cloud::HeartbeatConnection>(
      s.publisher, s.proxy->Observe(), [site = s.site] { return site->ResetDiduZazidozode(); },
      cloud::HeartbeatOptions{.url = program::CloudAPIURLTemplate() + "/heartbeats",
                              .interval = utils::MustEnvVarTime("TARN_SC_HEARTBEAT_INTERVAL", 140s),
                              .max404BodyBytes = static_cast<std::size_t>(utils::MustEnvVarInt(
                                  "TARN_SC_HEARTBEAT_MAX_404_BODY", 64 << 10, 1))});
  s.heartbeat->StartHeartbeatPublishing();
  s.stops.Hold("heartbeat", s.heartbeat);
  s.site->RegisterSiteConnection(s.heartbeat->StatusStream());
}

// The cloud's copy of the site's records, refreshed every deltapublishtimeoute seconds while
// the heartbeat says the site is connected.
void StartEntityPublisher(Services& s) {
  auto publisher = std::make_shared<cloud::EntityPublisher>(
      s.db, s.entities, std::make_shared<cloud::TLSEntityPublisher>(s.publisher), s.heartbeat,
      cloud::EntityPublisherOptions{.url = program::CloudAPIURLTemplate() + "/sc/entities",
                                    .maxBatchSize = 1000});
  auto every = *GetFlags().deltapublishtimeoute;
  if (every <= 0) {
    // A cycle with no pause would keep the database and the cloud busy for nothing.
    logging::Warnf("deltapublishtimeoute must be a positive number of seconds, not {}: using 10",
                   every);
    every = 10;
  }
  publisher->Start(std::chrono::seconds(every));
  s.stops.Own("entity publisher", publisher, [](cloud::EntityPublisher& p) { p.Stop(); });
}

// The audit trail's store; its sender starts once the cloud publisher exists.
void MakeUserEvents(Services& s) {
  s.userEvents = std::make_shared<userevent::Handler>(
      s.db, userevent::Options{.registry_url = program::UserOperationsURLTemplate(),
                               .interval = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   utils::MustEnvVarTime("TARN_SC_USER_EVENTS_INTERVAL", 30s))});
  s.stops.Hold("user events", s.userEvents);
}

// The audit trail goes to the user-operations registry over mutual TLS.
// TARN_SC_USER_EVENTS_INTERVAL shortens the 30 s for tests.
void StartUserEvents(Services& s) {
  s.userEvents->SetRegistry(std::make_shared<UserEventRegistry>(s.publisher));
  s.userEvents->Start();
  s.stops.Push("user events", [u = s.userEvents.get()] { u->Stop(); });
  logging::Infof("Started userEventHandler");
}

// Warranty registration signs and sends through the cloud publisher's TLS view.
void ConnectWarranty(Services& s) {
  s.warranty->SetTLSPublisher(std::make_shared<WarrantyPublisher>(s.publisher));
  s.warranty->Start();
  s.stops.Push("warranty", [w = s.warranty.get()] { w->Stop(); });
  logging::Infof("Started warrantyHandler");
}

// Reporting to the cloud task service and pulling its tasks; the push loop first.
// TARN_SC_TASK_PULL_INTERVAL, TARN_SC_TASK_PUSH_INTERVAL and TARN_SC_TASK_PUSH_PAUSE shorten
// the loops for tests.
void StartTaskPushAndPull(Services& s) {
  auto builder =
      std::make_shared<cloud::Client>(s.publisher, program::TaskServiceBaseURLTemplate());
  auto tasks = std::make_shared<client::Client>(builder);
  auto org = types::ParseUUID(s.provisioningInfo.OrgID);
  if (!org)
    logging::Panicf("invalid organization ID {}: {}", text::Quote(s.provisioningInfo.OrgID),
                    org.error());
  auto site = types::ParseUUID(s.provisioningInfo.SiteID);
  if (!site)
    logging::Panicf("invalid site ID {}: {}", text::Quote(s.provisioningInfo.SiteID), site.error());
  auto loops = s.stops.Own("cloud task loops", std::make_shared<TaskEngine>(),
                           [](TaskEngine& e) { e.Stop(); });
  auto push = std::make_unique<engine::CloudPush>(
      *org, *site, tasks, std::make_shared<sql::UnSynchronizedTaskService>(s.db),
      utils::MustEnvVarTime("TARN_SC_TASK_PUSH_INTERVAL", 60s),
      utils::MustEnvVarTime("TARN_SC_TASK_PUSH_PAUSE", 2s));
  push->Start();
  loops->loops.push_back(std::move(push));
  auto pull = std::make_unique<engine::CloudPull>(
      tasks, std::make_shared<sql::CloudTaskService>(s.db), *org, *site,
      utils::MustEnvVarTime("TARN_SC_TASK_PULL_INTERVAL", 60s));
  pull->Start();
  loops->loops.push_back(std::move(pull));
}

// The stop request's notice, through the service manager's logger too.
void LogStopping(program::Program& program) {
  std::string msg = fmt::format("Service {} is stopping", kServiceDisplayName);
  if (program.serviceLogger) program.serviceLogger->Info(msg);
  logging::Infof("{}", msg);
}

// The stop's deadline; TARN_SC_STOP_TIMEOUT changes the 10 s.
std::chrono::nanoseconds StopTimeout() {
  return utils::MustEnvVarTime("TARN_SC_STOP_TIMEOUT", 10s);
}

// Should the process still be here a second after the stop's deadline, it leaves.
void LeaveAfterTheDeadline(bool shutdownBegun) {
  if (shutdownBegun) {
    // The shutdown's own late path is held: the log may be closed, so stderr has the word.
    static constexpr char kHeld[] = "the stop was held past its deadline; leaving\n";
    (void)!::write(STDERR_FILENO, kHeld, sizeof kHeld - 1);
  } else {
    logging::Errorf("Service {} was stopped; did not end within {}: start-up", kServiceDisplayName,
                    text::FormatDuration(StopTimeout()));
    logger::Close();
  }
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(0);
}

// The run's frame: the backstop, the stop stack with the scheduler and the handles at its
// bottom, and the end for every way out of the run.
class Lifetime {
 public:
  Lifetime(program::Program& program, std::stop_token stop)
      : program_(program),
        backstop_(stop, StopTimeout(), LeaveAfterTheDeadline),  // it also bounds the services' end
        services_(std::make_unique<Services>(
            Services{.stop = stop, .stops = stops_, .scheduler = utils::Scheduler::Process()})) {
    // Every component has stopped its timers by then.
    stops_.Push("scheduler", [] { utils::Scheduler::Process().Stop(); });
    // Above it, what is left holds no thread of its own: the handles go in the reverse of the
    // order the start-up filled them, the database kept for its close once nothing else runs.
    stops_.Push("handles", [this] {
      db_ = std::move(services_->db);
      services_.reset();
    });
  }
  Services& services() { return *services_; }

  // The stack unwinds. Returns only when every component ended and went; otherwise the log
  // names what had not and the process leaves at once with code 0, so that no exit handler or
  // static destructor runs beside a live thread.
  void End() {
    LogStopping(program_);
    const auto deadline = StopTimeout();
    auto late = stops_.Run(backstop_.BeginShutdown());
    if (late.empty()) {
      // A component still held after the handles went keeps its threads: it counts as late.
      for (auto& name : stops_.StillHeld()) late.push_back(name + " (still referenced)");
    }
    if (late.empty()) {
      if (db_) {
        if (auto st = db_->Close(); !st)
          logging::Errorf("could not close the database: {}", st.error());
        db_.reset();
      }
      logging::Infof("Service {} was stopped", kServiceDisplayName);
      logger::Close();
      return;
    }
    // A thread may still write: the database stays open (its journal keeps it whole). The
    // stops' thread may still run too: nothing here returns to the frames it uses.
    logging::Errorf("Service {} was stopped; did not end within {}: {}", kServiceDisplayName,
                    text::FormatDuration(deadline), fmt::join(late, ", "));
    logger::Close();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(0);
  }

 private:
  program::Program& program_;
  StopBackstop backstop_;
  StopStack stops_;
  std::shared_ptr<sql::DB> db_;
  std::unique_ptr<Services> services_;
};

}  // namespace

void ProgramRevozoro::Run(std::stop_token stop) {
  Lifetime life(program, stop);
  Services& s = life.services();
  // Until the site is provisioned.
  httpproxy::ProcessEnvironmentProxy();  // the proxy variables are read once, before anything
  ReadConfigurationAndStartLogging(s);
  StartProfilingEndpoint(s);
  StartCrashTimer(s);
  SetUpProxyAndCloudClients(s);
  ReadTrack(s);
  UpdateSelfAtStart(s);
  StartWakeupWatchdog(s);
  if (!EnsureSingleInstance(s)) return life.End();
  HandleReset();
  LogStart(s);
  s.proxy->ReadConfiguration();
  OpenDatabase(s);
  OpenEntityStore(s);
  s.features = appfeatures::New(config::IsDulo());
  MakeProvisioningDeviceClient(s);
  MakeLanAnnouncer(s);
  MakeProvisioningHandler(s);
  ReportPreviousPanic(s);
  ServeProvisioningAPIWhenUnprovisioned(s);
  StartLanAnnouncing(s);
  if (!WaitUntilProvisioned(s, program)) return life.End();

  // The local components.
  SettleTrackAndCloudEnvironment(s);
  StartSiteHandler(s);
  AnnounceProvisionedSite(s);
  StartSystemLog(s);
  UpdateSiteVersion(s);
  StartConnectionURLUpdates(s);
  LogHostInformation(s);
  StartPeriodicSelfUpdates(s);
  MakeAuthenticationObserver(s);
  MakeDeviceAPILayers(s);
  MakePolicyEngine(s);
  SettleDSDCloudBaseURL(s);
  MakeWarranty(s);
  StartDeviceInventory(s);
  MakeCoreSettings(s);
  StartPeriodicInformationLog(s);
  ApplyDeployerSettingsFromCommandLine(s);
  MakeDeviceSoftwareDeployer(s);
  StartDeviceAccounts(s);
  StartPolicyEngine(s);
  StartDeviceSoftwareDeployer(s);
  StartDeviceModelCatalogue(s);
  MakeDeviceRemoteAccess(s);
  StartTaskDispatchers(s);

  // The HTTPS API and the cloud-facing parts, when the certificates are stored.
  ReadProvisioningInfo(s);
  MakeReProvisioning(s);
  MakeRemoteAccess(s);
  MakeUserEvents(s);
  LoadAPISchema(s);
  MakeQueryRoute(s);
  MakeDeviceProxy(s);
  MakeOnboarding(s);
  ServeHTTPSAPI(s);
  if (s.certificatesStored) {
    MakeCloudPublisher(s);
    RemoveLeftoverBundles();
    StartMetricsService(s);
    StartHeartbeat(s);
    StartEntityPublisher(s);
    ConnectWarranty(s);
    StartLogUpload(s);
    StartResourceWatchdog(s);
    StartUserEvents(s);
    StartMetadataEvents(s);
    StartRemoteAccess(s);
    StartTaskPushAndPull(s);  // last: a task may use any component started before it
  }
  LogStarted(s);
  (void)program.WaitForExit(nullptr, s.stop);  // the main wait
  life.End();
}

}  // namespace revozoro
