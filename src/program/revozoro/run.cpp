#include "program/revozoro/run.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "appfeatures/appfeatures.h"
#include "autoupdate/autoupdate.h"
#include "config/config.h"
#include "database/database.h"
#include "database/sql/schema.h"
#include "httpproxy/client.h"
#include "httpproxy/environment.h"
#include "httpproxy/httpproxy.h"
#include "installation/installation.h"
#include "pkg/log/log.h"
#include "pkg/network/ports.h"
#include "pkg/text/text.h"
#include "program/program.h"
#include "program/revozoro/flags.h"
#include "program/watchdog/watchdog.h"
#include "provisioning/provisioning.h"
#include "restart/restart.h"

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
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> lk(m);
    if (cv.wait_for(lk, st, d, [] { return false; }) || st.stop_requested()) return;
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
  httpproxy::ProcessEnvironmentProxy();  // the proxy variables are read once, before anything

  // 1-2: configuration and logging.
  auto cfg = config::Handler::New(".");
  auto manifest = cfg->GetManifest();
  auto mem = program::InitLogging(manifest);
  (void)mem;

  // 4: test crash. The profiling endpoint of SC_PROFILING has no counterpart in this build.
  StartCrashTimer(background_);

  // 5-7: the proxy handed over by the installer, the proxy handler, the cloud clients.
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
  (void)cloud_client;

  // 8: the release track, read on a handle of its own.
  track::Track track;
  {
    auto db = sql::MustOpenCreateDB();
    auto [t, err] = provisioning::Track(*db);
    if (err) logging::Panicf("could not get track, err: {}", *err);
    track = t;
  }
  logging::Infof("Update track is {}", track.String());

  // 9: self-update at start.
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

  // 10: wake-up watchdog, service mode only.
  if (!program::IsInteractive()) {
    background_.emplace_back([](std::stop_token st) { watchdog::RestartOnWakeupFromSleepRoutine(st); });
  }

  // 11: one instance only.
  if (auto st = VerifyOtherInstanceNotRunning(*cfg); !st) {
    const auto& ports = cfg->GetFileConfig()->GetPorts();
    logging::Errorf(
        "Configured SC ports are not free, Another instance is using required configured ports: "
        "{{API:{} HTTPDiscovery:{}}}, sleep ({}) and restarting, {}",
        ports.API, ports.HTTPDiscovery, text::FormatDuration(300s), st.error());
    restart::MustRestartServiceWithTimeout(300s);
  }

  // 12-14.
  HandleReset();
  logging::Infof("StartSC: {}, {}, {}, {}, {}", manifest.Version, cfg->HostName(), cfg->MachineID(),
                 manifest.BuildTime, track.String());
  proxy->ReadConfiguration();

  // 15: the database.
  logging::Infof("Initializing database...");
  auto db = database::New();
  logging::Infof("Database was initialized");

  // 17: features.
  auto features = appfeatures::New(config::IsDulo());
  (void)features;

  if (program.WaitForExit(nullptr)) {
    logger::Close();
    for (auto& t : background_) t.request_stop();
    background_.clear();
  }
}

}  // namespace revozoro
