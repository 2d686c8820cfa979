/*
 * Carries the process's crash texts, logs and resource profiles to the cloud. ReportPreviousPanic
 * takes the text out of the memory log and hands it to ReportPanicToCloud, which builds its own
 * signer and publisher from the provisioning data and so does not need s.publisher. StartLogUpload
 * and ResourceWatchdogDeps do use s.publisher and read it when they are called, so it has to be
 * set by then. What keeps running afterwards is handed to s.stops, which ends it when the stack
 * unwinds.
 */
#include "program/revozoro/uploadsteps.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "base/log/log.h"
#include "base/utils/scheduler.h"
#include "base/utils/utils.h"
#include "cloud/logpublisher.h"
#include "cloud/uploads.h"
#include "pkg/digitalsignature/digitalsignature.h"
#include "program/cloudenv.h"
#include "program/program.h"
#include "program/revozoro/flags.h"
#include "program/revozoro/services.h"
#include "program/watchdog/watchdog.h"
#include "types/device.h"

namespace revozoro {

namespace {

std::string PanicURLBase() { return program::CloudAPIURLTemplate() + "/scUpload/panic/"; }

// A one-shot command's end: its outcome on standard output and in the log, then the exit.
[[noreturn]] void EndCommand(const char* command, const errors::Status& st) {
  if (st) {
    logging::Infof("{}: published", command);
    std::printf("%s: published\n", command);
  } else {
    logging::Errorf("{}: {}", command, st.error());
    std::printf("%s: %s\n", command, st.error().Message().c_str());
  }
  // std::_Exit runs no destructors or exit handlers and need not flush stdio, so the output is
  // flushed and the log closed by hand. Without the flush, a line written to a pipe could be lost.
  std::fflush(stdout);
  logger::Close();
  std::_Exit(st ? 0 : 1);
}

}  // namespace

void ReportPanicToCloud(const std::string& text, const std::shared_ptr<provisioning::Handler>& prov,
                        const httpproxy::ProxyFunction& proxy,
                        const std::shared_ptr<const httpproxy::ProxiedClient>& client,
                        const config::Manifest& manifest, const std::string& cloudenvFlag) {
  if (!prov->IsProvisioned()) return;
  auto [info, found] = prov->GetProvisioningInfo();
  if (!found) return;
  auto env = program::GetCloudEnvironment([&] { return prov->CloudEnvironment(); }, cloudenvFlag);
  if (!env) {
    logging::Warnf("could not get cloud environment: {}", env.error());
    return;
  }
  auto keyPEM = prov->CloudKey();
  // A failed key read is wrapped in the same Result type that the parser returns, so the one check
  // below reports both an unreadable key and one that does not parse.
  auto key = keyPEM ? digitalsignature::PrivateKey::FromPEM(*keyPEM)
                    : errors::Result<std::shared_ptr<const digitalsignature::PrivateKey>>(
                          tl::unexpected(keyPEM.error()));
  if (!key) {
    logging::Warnf("could not get private keys from database: {}", key.error());
    return;
  }
  // The signer's name joins the two ids: "org-1" and "site-1" give "org-1_site-1".
  auto signer = std::make_shared<digitalsignature::Handler>(
      fmt::format("{}_{}", info.OrgID, info.SiteID), *key);
  auto track = prov->Track();
  auto publisher = std::make_shared<const cloud::Publisher>(
      cloud::PublisherConfig{.trackName = std::string(track.name()),
                             .experimentalTrack = track.ExperimentalTrack(),
                             .cloudEnv = *env,
                             .signer = signer,
                             .orgID = info.OrgID,
                             .siteID = info.SiteID,
                             .mode = "unknown",
                             .version = manifest.Version,
                             .proxyFunc = proxy,
                             .tlsHTTPClient = client});
  cloud::PanicPublisher panics(publisher, manifest.Version, prov->Track().String(), PanicURLBase());
  if (auto st = panics.PublishPanic(text); !st)
    logging::Warnf("could not publish panic {}", st.error());
}

void ReportPreviousPanic(Services& s) {
  if (!s.memoryLog || !s.memoryLog->PanicExists()) return;
  std::string text = s.memoryLog->Panic();
  // Cleared before the report, not after it, so a text is sent at most once: a second call finds
  // nothing, and neither an unprovisioned site nor a failed upload brings the text back.
  s.memoryLog->ResetPanic();
  ReportPanicToCloud(text, s.provisioning, s.proxy->ProxyFunc(), s.cloudClient, s.manifest,
                     *GetFlags().cloudenv);
}

// TARN_SC_LOG_UPLOAD_RETRY shortens the 30 s pause after a failed log upload for tests.
void StartLogUpload(Services& s) {
  // Built ahead of the command checks because publish_log sends through it. The background upload
  // begins only at Start(), which neither command reaches.
  auto publisher = std::make_shared<cloud::LogPublisher>(
      s.memoryLog, s.heartbeat, s.publisher,
      cloud::LogPublisherOptions{
          .url = program::CloudAPIURLTemplate() + "/logs",
          .retry = utils::MustEnvVarTime("TARN_SC_LOG_UPLOAD_RETRY", std::chrono::seconds(30))});
  // kNoValue stands for a flag that was not given. EndCommand does not return, so publish_log wins
  // when both commands are present.
  if (const auto& v = *GetFlags().publish_log; v != kNoValue) {
    EndCommand("publish_log", publisher->PublishSingleTestLog(v));
  }
  if (const auto& v = *GetFlags().publish_panic; v != kNoValue) {
    cloud::PanicPublisher panics(s.publisher, s.manifest.Version,
                                 provisioning::Track(*s.db).first.String(), PanicURLBase());
    EndCommand("publish_panic", panics.PublishPanic(v));
  }
  publisher->Start();
  s.stops.Own("log upload", publisher);  // it stops as it goes
}

// TARN_SC_PROFILE_CPU_SAMPLE shortens the 30 s processor sample for tests.
watchdog::ResourceDeps ResourceWatchdogDeps(Services& s) {
  // The sample length is read from the environment here, once, and not at each upload. The
  // publish_profiles function below shares ownership of this object, which keeps it alive after
  // this function returns.
  auto profiles = std::make_shared<cloud::ProfilingPublisher>(
      s.publisher, [db = s.db] { return db->TxMapDump(); },
      fmt::format("{}-{}", s.manifest.Version, s.track.String()),
      cloud::ProfilingOptions{.urlBase = program::CloudAPIURLTemplate() + "/scUpload/profiling/",
                              .cpuSample = utils::MustEnvVarTime("TARN_SC_PROFILE_CPU_SAMPLE",
                                                                 std::chrono::seconds(30))});
  watchdog::ResourceDeps deps;
  deps.wal_file_size = [] { return sql::WALFileSize(); };
  // Captures db and not s, so the function does not depend on the Services object. The (age,
  // found) pair becomes an optional whose mere presence counts as a finding in CheckResources.
  deps.tx_running_long = [db = s.db]() -> std::optional<std::chrono::nanoseconds> {
    auto [age, found] = db->TxRunningLong();
    if (!found) return std::nullopt;
    return age;
  };
  // The count scales the write-ahead log limits. It walks every Device record in a read
  // transaction, which is rolled back since there is nothing to keep.
  deps.site_devices = [es = s.entities]() -> int64_t {
    auto tx = es->MustBegin(false);
    int64_t n = 0;
    for (const auto& [id, d] : tx.MustValueMap<types::Device>()) n += d.PartOfSite() ? 1 : 0;
    tx.MustRollback();
    return n;
  };
  deps.publish_profiles = [profiles](const std::string& reason) {
    return profiles->GenerateAndPublishProfiles(reason);
  };
  return deps;
}

void StartResourceWatchdog(Services& s) {
  // An interactive run has no service to restart, which is the watchdog's only remedy.
  if (program::IsInteractive()) return;
  s.stops.Own("resource watchdog",
              std::make_shared<utils::Periodic>(watchdog::RestartOnExcessiveResourceUsageRoutine(
                  s.scheduler, ResourceWatchdogDeps(s))),
              [](utils::Periodic& t) { t.Stop(); });
}

}  // namespace revozoro
