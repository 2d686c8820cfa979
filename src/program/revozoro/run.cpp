#include "program/revozoro/run.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "api/server/server.h"
#include "appfeatures/appfeatures.h"
#include "autoupdate/autoupdate.h"
#include "config/config.h"
#include "database/database.h"
#include "database/sql/schema.h"
#include "devicesoftwaredeployer/dsddbsettings/dsddbsettings.h"
#include "eventsource/eventsource.h"
#include "httpproxy/client.h"
#include "httpproxy/environment.h"
#include "httpproxy/httpproxy.h"
#include "installation/installation.h"
#include "pkg/log/log.h"
#include "pkg/network/ports.h"
#include "pkg/scdiscovery/server.h"
#include "pkg/text/text.h"
#include "pkg/utils/utils.h"
#include "program/cloudenv.h"
#include "program/program.h"
#include "program/revozoro/flags.h"
#include "program/revozoro/services.h"
#include "program/revozoro/siteevents.h"
#include "program/watchdog/watchdog.h"
#include "provisioning/preprovisioning.h"
#include "provisioning/provisioning.h"
#include "program/hostreport/hostreport.h"
#include "restart/restart.h"
#include "pkg/zemranew/zemranew.h"
#include "policy/handler.h"
#include "site/site.h"
#include "systemlog/systemlog.h"
#include "types/register.h"
#include "types/site.h"

namespace revozoro {

using namespace std::chrono_literals;

namespace {

void StartCrashTimer(utils::TaskGroup& tasks) {
  const char* v = std::getenv("SC_CRASH_RANDOMLY");
  if (v == nullptr || *v == '\0') return;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  if (*end != '\0' || n <= 0) {
    // Only a positive whole number of seconds is a usable setting.
    logging::Panicf("SC_CRASH_RANDOMLY must be a positive whole number of seconds, got {}",
                    text::Quote(v));
  }
  tasks.Spawn([n](std::stop_token st) {
    std::mt19937_64 rng(std::random_device{}());
    auto d = std::chrono::seconds(std::uniform_int_distribution<long>(0, n - 1)(rng));
    logging::Infof("SC_CRASH_RANDOMLY was given. Will crash in {}.", text::FormatDuration(d));
    if (!utils::Sleep(st, d)) return;
    logger::Fatal(fmt::format("SC_CRASH_RANDOMLY induced crash after {}", text::FormatDuration(d)));
  });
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
  static const char* kTracks[] = {"nightly", "alpha", "beta", "stable", "notprovisioned",
                                  "experimental"};
  bool on_track = false;
  for (const char* t : kTracks) on_track = on_track || track_name == t;
  return autoupdate && on_track && !program::IsInteractive();
}

void HandleReset() {
  std::error_code ec;
  if (!std::filesystem::exists("resetSC", ec) && !ec) return;
  logging::Infof("Deleting DB and resetSC files");
  for (const char* f : {"rivizezozud.sqlite3", "rivizezozud.sqlite3-wal", "rivizezozud.sqlite3-shm",
                        "resetSC"}) {
    std::error_code rm;
    if (!std::filesystem::remove(f, rm) || rm) logging::Warnf("could not delete {} file", f);
  }
}

namespace {

// Until the site is provisioned.

void ReadConfigurationAndStartLogging(Services& s) {
  s.config = config::Handler::New(".");
  s.manifest = s.config->GetManifest();
  s.memoryLog = program::InitLogging(s.manifest);
}

// The proxy handed over by the installer, the proxy handler, the cloud clients.
void SetUpProxyAndCloudClients(Services& s) {
  if (auto p = installation::Proxy(); p && !p->empty()) {
    logging::Infof("Set proxy from the outside: {}", text::MaskURLPassword(*p));
    if (!s.config->UpdateProxy(*p)) {
      logging::Warnf("could not set proxy {} from {} file", text::MaskURLPassword(*p),
                     installation::kInstallerProxyFile);
    }
  }
  s.proxy = httpproxy::Handler::New(*s.config->GetFileConfig());
  http::client::Options update_opts;
  update_opts.timeout = 30s;
  s.updateClient = std::make_shared<httpproxy::ProxiedClient>(update_opts, s.proxy->ProxyFunc());
  http::client::Options cloud_opts;
  cloud_opts.timeout = 230s;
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
  s.updater = autoupdate::Handler::New(
      [client = s.updateClient](const http::client::Request& r) { return client->Do(r); },
      s.manifest, s.track);
  s.updater->Cleanup();
  if (auto st = s.updater->UpdateIfAvailable(); !st) s.updateError = st.error();
}

void StartWakeupWatchdog(Services& s) {
  if (program::IsInteractive()) return;  // service mode only
  s.tasks.Spawn([](std::stop_token st) { watchdog::RestartOnWakeupFromSleepRoutine(st); });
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

void OpenDatabase(Services& s) {
  logging::Infof("Initializing database...");
  s.db = database::New();
  logging::Infof("Database was initialized");
}

// The entity store with its seven record types.
void OpenEntityStore(Services& s) {
  logging::Infof("Starting eventSourceHandler...");
  s.entities = std::make_shared<eventsource::Handler>(s.db);
  types::RegisterEntityTypes(*s.entities);
  if (auto st = s.entities->EnsureSnapshotTableIsRemoved(); !st) {
    logging::Panicf("snapshot table could not be removed:{}", st.error());
  }
  logging::Infof("EventSourceHandler was initialized");
}

// The device API client of provisioning (device certificates are not verified).
void MakeProvisioningDeviceClient(Services& s) {
  s.deviceClient = zemranew::New(zemranew::NewDeviceHTTPClient());
}

// The LAN announcer follows the site record.
void MakeLanAnnouncer(Services& s) {
  logging::Infof("Init SC discovery ...");
  auto changes = std::make_shared<scdiscovery::ChangeQueue>();
  s.followers.push_back(FollowSiteChanges(s.entities->ObserveRealtime<types::Site>(), changes));
  s.announcer = scdiscovery::NewServerHandler(
      static_cast<int>(s.config->GetFileConfig()->GetPorts().HTTPDiscovery), changes,
      [](std::stop_token st, std::chrono::nanoseconds wait) {
        restart::MustRestartServiceWithTimeout(wait, st);
      });
}

void MakeProvisioningHandler(Services& s) {
  logging::Infof("Starting scProvisioningHandler...");
  s.provisioning = provisioning::Handler::New(s.db, s.entities, s.config, {});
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
  s.tasks.Spawn([prov = s.provisioning, provisioned](std::stop_token st) {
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
  s.site->Init();
  s.site->Start();
}

void AnnounceProvisionedSite(Services& s) {
  logging::Infof("Set announce message to the provisioned information");
  s.announcer->SetAnnounceInfoProvider([site = s.site] { return site->GetAnnounceInfo(); });
  s.tasks.Spawn([announcer = s.announcer.get()](std::stop_token st) {
    if (utils::Sleep(st, 3s)) announcer->StartBurstAnnouncing();
  });
}

// The system log, and the self-update that failed at start as its first entry.
void StartSystemLog(Services& s) {
  s.systemLog = std::make_shared<systemlog::Handler>(s.entities, s.site->GetSite().ID,
                                                     systemlog::ProxyChanges(s.proxy));
  if (!s.features.HasAppFeature(appfeatures::AppFeatureSystemLog)) return;
  logging::Infof("Starting systemLogHandler...");
  s.systemLog->Start();
  logging::Infof("SystemLogHandler was started");
  if (s.updateError) s.systemLog->SCUpdateFailed(s.updateError->Message());
}

void UpdateSiteVersion(Services& s) { s.siteRecord = s.site->UpdateSiteVersion(s.track); }

void StartConnectionURLUpdates(Services& s) {
  s.tasks.Spawn([site = s.site](std::stop_token st) { site->UpdateConnectionURLListRoutine(st); });
}

void LogHostInformation(Services& s) {
  s.hostReport = program::HostReportSettingsFromEnvironment();
  program::LogScInfo(*s.config, s.track.String(), s.siteRecord, s.hostReport);
  s.tasks.Spawn([client = CloudDo(s), settings = s.hostReport](std::stop_token st) {
    program::LogAWSPKIInfo(st, client, settings);
  });
}

void StartPeriodicSelfUpdates(Services& s) {
  if (!s.updater) return;
  s.updater->UpdateTrack(s.track);
  s.updater->Start();
  // The update error at start goes to the system log, which this build does not have yet.
}

// Devices may be answered with Basic authentication as the site record allows.
void MakeAuthenticationObserver(Services& s) {
  auto site_events = s.entities->ObserveRealtime<types::Site>();
  s.authObserver =
      httpnet::NewAuthenticationObserver(s.site->GetSite().AllowBasicAuth.value_or(false));
  s.followers.push_back(FollowAllowBasicAuth(std::move(site_events), s.authObserver));
}

// The device API layers over the authentication observer, then the device inventory. The
// policy engine, warranty and inspection are not part of this build: membership changes then
// touch no policy and request no warranty registration or refresh.
void StartDeviceInventory(Services& s) {
  logging::Infof("Starting cgiHandlers...");
  s.cgi = cgi::New(s.authObserver);
  s.params = std::make_shared<const param::Handler>(param::New(s.cgi));
  s.dulo = std::make_shared<const dulo::Handler>(dulo::New(s.cgi));
  s.snapshots = std::make_shared<const snapshot::Handler>(snapshot::New(s.cgi));
  s.factoryDefault = std::make_shared<const factorydefault::Handler>(factorydefault::New(s.cgi));
  s.restarts = std::make_shared<const zemra::restart::Handler>(zemra::restart::New(s.cgi));
  s.users = std::make_shared<const users::Handler>(users::New(s.cgi));
  logging::Infof("cgiHandlers was started");

  logging::Infof("Starting devicesHandler...");
  devices::Dependencies deps;
  deps.eventSource = s.entities.get();
  deps.users = s.users;
  deps.snapshots = s.snapshots;
  deps.restarts = s.restarts;
  deps.authenticationObserver = s.authObserver;
  devices::Settings settings;
  settings.maxNbrOfSiteDevices = s.config->GetFileConfig()->MaxNbrOfSiteDevices();
  s.devices = std::make_shared<devices::Handler>(std::move(deps), settings);
  s.devices->Start();
  logging::Infof("devicesHandler was started");
}

// The configuration handler as the policy engine asks it about the controller's own devices.
class ConfigAsDiduZazidozodeConfig : public policy::DiduZazidozodeConfig {
 public:
  explicit ConfigAsDiduZazidozodeConfig(std::shared_ptr<config::Handler> c) : c_(std::move(c)) {}
  bool IsDiduZazidozodeSerialNumber(const std::string& serial) const override {
    return c_->IsDiduZazidozodeSerialNumber(serial);
  }

 private:
  std::shared_ptr<config::Handler> c_;
};

// The policy engine with its default access checker and clock; handlers register before Start.
void MakePolicyEngine(Services& s) {
  s.siteConfig = std::make_shared<ConfigAsDiduZazidozodeConfig>(s.config);
  s.policyEngine = std::make_shared<policy::Handler>(
      *s.entities,
      policy::Options{.config = s.siteConfig, .deploymentMode = s.features.DeploymentMode()});
}

void StartPolicyEngine(Services& s) {
  s.policyEngine->Start();
  logging::Infof("Policy handler was started");
}

// The command-line flags replace the stored deployer settings.
void ApplyDeployerSettingsFromCommandLine(Services& s) {
  dsddbsettings::HandleCommandLineParameters(*s.db, *GetFlags().recommended_fw_rule,
                                             *GetFlags().use_tracked_tarnos, dsddbsettings::kNoValue);
}

void MakeDeviceSoftwareDeployer(Services& s) {
  logging::Infof("Starting deviceSoftwareDeployer...");
  auto base = program::GetDSDCloudBaseURL(s.cloudEnvironment);
  if (!base) logging::Panicf("could not get the device software deployment URL: {}", base.error());
  const auto& t = s.track;
  devicesoftwaredeployer::Dependencies deps{
      .db = s.db,
      .dsdCloudBaseURL = *base,
      .eventSource = s.entities.get(),
      .policyHandler = devicesoftwaredeployer::NewPolicyHandler(*s.policyEngine),
      .devicesHandler = s.devices,
      .factoryDefaultHandler = s.factoryDefault,
      .deviceHTTP = s.cgi,
      .authenticationObserver = s.authObserver,
      .useFileCache = true,
      .applicationDeployer = s.dulo,
      .cacheSuffix = "",
      .yuxPoliciesEnabled = t.Alpha() || t.Development() || t.Nightly() || t.Experimental(),
  };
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
  s.deployer->RegisterHandlers(*devicesoftwaredeployer::NewPolicyHandler(*s.policyEngine));
  logging::Infof("deviceSoftwareDeployer was started");
}

void StartDeviceSoftwareDeployer(Services& s) {
  s.deployer->Start();
  logging::Infof("Started deviceSoftwareDeployer");
}

void StartDeviceModelCatalogue(Services& s) {
  auto base = program::GetDSDCloudBaseURL(s.cloudEnvironment);
  if (!base) logging::Panicf("could not get the device software deployment URL: {}", base.error());
  s.catalogueDevices = std::make_unique<devicemodel::StoreSiteDevices>(*s.entities);
  s.deviceModels = std::make_unique<devicemodel::Handler>(devicemodel::Handler::Options{
      .db = s.db,
      .dsd_cloud_base_url = *base,
      .http_client = [c = s.cloudClient](const http::client::Request& r,
                                         const http::client::Sink& sink) { return c->Do(r, sink); },
      .track = s.track.String(),
      .store = s.entities.get(),
      .devices = s.catalogueDevices.get(),
      .site = s.siteRecord,
  });
  s.deviceModels->Start();
  logging::Infof("Started devicemodels handler");
}

void StartPeriodicInformationLog(Services& s) {
  s.tasks.Spawn([in = program::PeriodicInfoInputs{s.db, s.entities, CloudDo(s), nullptr, nullptr,
                                                  s.track, s.siteRecord, s.hostReport}](
                    std::stop_token st) { program::LogPeriodicInfoRoutine(st, in); });
}

// The end of the run: the log is closed first, then the components go with the handles.
void Shutdown(Services& s) {
  logger::Close();
  (void)s.shutdownPreProvisioning();
}

}  // namespace

void ProgramRevozoro::Run(std::stop_token stop) {
  Services s;
  s.stop = stop;

  // Until the site is provisioned.
  httpproxy::ProcessEnvironmentProxy();  // the proxy variables are read once, before anything
  ReadConfigurationAndStartLogging(s);
  // The profiling endpoint of SC_PROFILING has no counterpart in this build.
  StartCrashTimer(s.tasks);
  SetUpProxyAndCloudClients(s);
  ReadTrack(s);
  UpdateSelfAtStart(s);
  StartWakeupWatchdog(s);
  if (!EnsureSingleInstance(s)) return Shutdown(s);
  HandleReset();
  LogStart(s);
  s.proxy->ReadConfiguration();
  OpenDatabase(s);
  OpenEntityStore(s);
  s.features = appfeatures::New(config::IsDulo());
  MakeProvisioningDeviceClient(s);
  MakeLanAnnouncer(s);
  MakeProvisioningHandler(s);
  ServeProvisioningAPIWhenUnprovisioned(s);
  s.announcer->StartAnnouncing();
  if (!WaitUntilProvisioned(s, program)) return Shutdown(s);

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
  MakePolicyEngine(s);
  StartDeviceInventory(s);
  StartPeriodicInformationLog(s);
  ApplyDeployerSettingsFromCommandLine(s);
  MakeDeviceSoftwareDeployer(s);
  StartPolicyEngine(s);
  StartDeviceSoftwareDeployer(s);
  StartDeviceModelCatalogue(s);

  // The main wait.
  (void)program.WaitForExit(nullptr, s.stop);
  Shutdown(s);
}

}  // namespace revozoro
