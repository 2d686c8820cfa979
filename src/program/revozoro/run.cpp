#include "program/revozoro/run.h"

#include <signal.h>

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
#include "eventsource/eventsource.h"
#include "httpproxy/client.h"
#include "httpproxy/environment.h"
#include "httpproxy/httpproxy.h"
#include "installation/installation.h"
#include "pkg/log/log.h"
#include "pkg/httpnet/observer.h"
#include "pkg/network/ports.h"
#include "pkg/scdiscovery/server.h"
#include "pkg/text/text.h"
#include "pkg/utils/utils.h"
#include "program/cloudenv.h"
#include "program/program.h"
#include "program/revozoro/flags.h"
#include "program/watchdog/watchdog.h"
#include "provisioning/preprovisioning.h"
#include "provisioning/provisioning.h"
#include "program/hostreport/hostreport.h"
#include "restart/restart.h"
#include "pkg/zemranew/zemranew.h"
#include "site/site.h"
#include "types/register.h"
#include "types/site.h"

namespace revozoro {

using namespace std::chrono_literals;

namespace {

void StartCrashTimer(std::vector<std::jthread>& bg) {
  const char* v = std::getenv("SC_CRASH_RANDOMLY");
  if (v == nullptr || *v == '\0') return;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  if (*end != '\0' || n <= 0) {
    // Only a positive whole number of seconds is a usable setting.
    logging::Panicf("SC_CRASH_RANDOMLY must be a positive whole number of seconds, got {}",
                    text::Quote(v));
  }
  bg.emplace_back([n](std::stop_token st) {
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

void ProgramRevozoro::Run() {
  program::HoldSignal(SIGINT);
  httpproxy::ProcessEnvironmentProxy();  // the proxy variables are read once, before anything

  // Configuration and logging.
  auto cfg = config::Handler::New(".");
  auto manifest = cfg->GetManifest();
  auto mem = program::InitLogging(manifest);
  (void)mem;

  // Test crash. The profiling endpoint of SC_PROFILING has no counterpart in this build.
  StartCrashTimer(background_);

  // The proxy handed over by the installer, the proxy handler, the cloud clients.
  if (auto p = installation::Proxy(); p && !p->empty()) {
    logging::Infof("Set proxy from the outside: {}", text::MaskURLPassword(*p));
    if (!cfg->UpdateProxy(*p)) {
      logging::Warnf("could not set proxy {} from {} file", text::MaskURLPassword(*p),
                     installation::kInstallerProxyFile);
    }
  }
  auto proxy = httpproxy::Handler::New(*cfg->GetFileConfig());
  http::client::Options update_opts;
  update_opts.timeout = 30s;
  auto update_client = std::make_shared<httpproxy::ProxiedClient>(update_opts, proxy->ProxyFunc());
  http::client::Options cloud_opts;
  cloud_opts.timeout = 230s;
  auto cloud_client = std::make_shared<httpproxy::ProxiedClient>(cloud_opts, proxy->ProxyFunc());

  // The release track, read on a handle of its own.
  track::Track track;
  {
    auto db = sql::MustOpenCreateDB();
    auto [t, err] = provisioning::Track(*db);
    if (err) logging::Panicf("could not get track, err: {}", *err);
    track = t;
  }
  logging::Infof("Update track is {}", track.String());

  // Self-update at start.
  std::shared_ptr<autoupdate::Handler> updater;
  std::optional<errors::Error> update_error;
  if (IsAutoUpdateEnabled(*GetFlags().autoupdate, track.name(), track.ExperimentalTrack())) {
    logging::Infof("Autoupdate is enabled");
    updater = autoupdate::Handler::New(
        [update_client](const http::client::Request& r) { return update_client->Do(r); }, manifest,
        track);
    updater->Cleanup();
    if (auto st = updater->UpdateIfAvailable(); !st) update_error = st.error();
  } else {
    logging::Infof("Autoupdate is not enabled");
  }

  // Wake-up watchdog, service mode only.
  if (!program::IsInteractive()) {
    background_.emplace_back([](std::stop_token st) { watchdog::RestartOnWakeupFromSleepRoutine(st); });
  }

  // One instance only.
  if (auto st = VerifyOtherInstanceNotRunning(*cfg); !st) {
    const auto& ports = cfg->GetFileConfig()->GetPorts();
    logging::Errorf(
        "Configured SC ports are not free, Another instance is using required configured ports: "
        "{{API:{} HTTPDiscovery:{}}}, sleep ({}) and restarting, {}",
        ports.API, ports.HTTPDiscovery, text::FormatDuration(300s), st.error());
    restart::MustRestartServiceWithTimeout(300s);
  }

  // A requested reset, then the proxy settings of the configuration.
  HandleReset();
  logging::Infof("StartSC: {}, {}, {}, {}, {}", manifest.Version, cfg->HostName(), cfg->MachineID(),
                 manifest.BuildTime, track.String());
  proxy->ReadConfiguration();

  // The database.
  logging::Infof("Initializing database...");
  auto db = database::New();
  logging::Infof("Database was initialized");

  // The entity store with its seven record types.
  logging::Infof("Starting eventSourceHandler...");
  auto es = std::make_shared<eventsource::Handler>(db);
  types::RegisterEntityTypes(*es);
  if (auto st = es->EnsureSnapshotTableIsRemoved(); !st) {
    logging::Panicf("snapshot table could not be removed:{}", st.error());
  }
  logging::Infof("EventSourceHandler was initialized");

  // Features.
  auto features = appfeatures::New(config::IsDulo());

  // The device API client of provisioning (device certificates are not verified).
  std::shared_ptr<zemranew::Zemra> zemra = zemranew::New(zemranew::NewDeviceHTTPClient());

  // The LAN announcer follows the site record.
  logging::Infof("Init SC discovery ...");
  auto site_changes = std::make_shared<scdiscovery::ChangeQueue>();
  background_.emplace_back([stream = es->ObserveRealtime<types::Site>(), site_changes](
                               std::stop_token st) mutable {
    while (stream.WaitNext(st) != nullptr) site_changes->Notify();
  });
  auto announcer = scdiscovery::NewServerHandler(
      static_cast<int>(cfg->GetFileConfig()->GetPorts().HTTPDiscovery), site_changes);

  // Provisioning.
  logging::Infof("Starting scProvisioningHandler...");
  auto prov = provisioning::Handler::New(db, es, cfg, {});

  // The previous run's panic text waits in the memory sink until a cloud publisher
  // exists to upload it.

  // Until provisioned, only the provisioning API is served.
  std::function<errors::Status()> shutdown_pre = [] { return errors::Ok(); };
  if (!prov->IsProvisioned()) {
    auto code = provisioning::LoadOrCreateAccessCode(".");
    if (!code) logging::Panicf("could not read the access code: {}", code.error());
    auto api_port = static_cast<int>(cfg->GetFileConfig()->GetPorts().API);
    auto pre = provisioning::StartPreProvisioningServer(*prov, api_port, *code);
    shutdown_pre = pre.shutdown;
    announcer->SetAnnounceInfoProvider([info = prov->GetAnnounceInfo(), fc = cfg->GetFileConfig()] {
      scdiscovery::AnnounceInfo a;
      a.ID = info.ID;
      a.Name = info.Name;
      a.Version = info.Version;
      a.APIPort = static_cast<int>(fc->GetPorts().API);
      return a;
    });
  }
  announcer->StartAnnouncing();

  // Wait for provisioning or the interrupt.
  program::Done provisioned;
  background_.emplace_back([prov, &provisioned](std::stop_token st) {
    if (prov->EnsureProvisioned(st)) provisioned.Close();
  });
  if (program.WaitForExit(&provisioned)) {
    logger::Close();
    Stop();
    (void)shutdown_pre();
    return;
  }
  if (auto st = shutdown_pre(); !st) logging::Warnf("HTTPS shutdown error: {}", st.error());
  logging::Infof("Provisioning was completed");

  // After provisioning: the track and the cloud environment must be settled.
  track = prov->Track();
  if (track.NotProvisioned()) {
    logging::Panicf("it's not ok with an unprovisioned site at this stage");
  }
  auto env = program::GetCloudEnvironment([&] { return prov->CloudEnvironment(); },
                                          *GetFlags().cloudenv);
  if (!env) logging::Panicf("{}", env.error());

  // The site record's upkeep.
  site::Dependencies sd;
  sd.db = db;
  sd.eventSource = es;
  sd.proxyHandler = proxy;
  sd.configHandler = cfg;
  sd.deploymentMode = features.DeploymentMode();
  sd.apiPort = cfg->GetFileConfig()->GetPorts().API;
  sd.maxNbrOfSiteDevices = cfg->GetFileConfig()->MaxNbrOfSiteDevices();
  sd.cloudKey = [prov] { return prov->CloudKey(); };
  sd.zemraHandler = zemra;
  auto site_handler = site::Handler::New(std::move(sd));
  site_handler->Init();
  site_handler->Start();

  logging::Infof("Set announce message to the provisioned information");
  announcer->SetAnnounceInfoProvider([site_handler] { return site_handler->GetAnnounceInfo(); });
  background_.emplace_back([&announcer](std::stop_token st) {
    if (utils::Sleep(st, 3s)) announcer->StartBurstAnnouncing();
  });

  auto site_record = site_handler->UpdateSiteVersion(track);
  background_.emplace_back([site_handler](std::stop_token st) {
    site_handler->UpdateConnectionURLListRoutine(st);
  });
  // Devices may be answered with Basic authentication as the site record allows.
  auto auth_observer = httpnet::NewAuthenticationObserver(
      [stream = es->ObserveRealtime<types::Site>()](
          std::stop_token st) mutable -> std::optional<httpnet::AllowBasicChange> {
        const eventsource::Event* e = stream.WaitNext(st);
        if (e == nullptr) return std::nullopt;
        httpnet::AllowBasicChange c;
        if (const auto* b = e->Before<types::Site>()) c.before = b->AllowBasicAuth;
        if (const auto* a = e->After<types::Site>()) c.after = a->AllowBasicAuth;
        return c;
      },
      site_handler->GetSite().AllowBasicAuth.value_or(false));

  auto host_report = program::HostReportSettingsFromEnvironment();
  program::HTTPDo cloud_do = [cloud_client](const http::client::Request& r) {
    return cloud_client->Do(r);
  };
  program::LogScInfo(*cfg, track.String(), site_record, host_report);
  background_.push_back(program::LogAWSPKIInfo(cloud_do, host_report));
  if (updater) {
    updater->UpdateTrack(track);
    updater->Start();
  }
  (void)update_error;  // reported by the system log, which this build does not have yet

  background_.emplace_back([in = program::PeriodicInfoInputs{db, es, cloud_do, nullptr, nullptr, track,
                                                              site_record, host_report}](
                               std::stop_token st) { program::LogPeriodicInfoRoutine(st, in); });

  if (program.WaitForExit(nullptr)) {
    logger::Close();
    Stop();
  }
}

void ProgramRevozoro::Stop() {
  for (auto& t : background_) t.request_stop();
  background_.clear();
}

}  // namespace revozoro
