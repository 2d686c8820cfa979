/*
 * Runs the metrics service from start-up to teardown on the caller's thread, with the collection,
 * the core dumps and the device reports each on a thread of their own. These tasks share one
 * gateway client, one opt-in cache and one branding cache, all locals of Run that the threads
 * reach by reference. A stop from the host and a repeated refusal by the back end meet in a single
 * stop source, which wakes Run. It then stops and joins the tasks one after another and destroys
 * the client last, since each of them may still be using it.
 */
#include "metrics/service/service.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "base/utils/pool.h"
#include "base/utils/threadname.h"
#include "metrics/cachedvalue/cachedvalue.h"
#include "metrics/devicesreporter/devicesreporter.h"
#include "metrics/logging/logging.h"
#include "metrics/metricscollector/collector.h"

namespace metrics::service {

namespace ql = qellogger;
using namespace std::chrono_literals;

namespace {

constexpr char kToolName[] = "TarnMetricsService(SC)/";

// The cloud logger's way into the gateway: detached before the gateway goes, so that a line
// logged late (from any thread) is dropped instead of reaching a destroyed client.
class GatewayLogSink {
 public:
  explicit GatewayLogSink(apigw::Client* c) : c_(c) {}
  errors::Status Write(std::string_view line) {
    // Shared, so that several threads can send at once, and held during the send, so that Detach
    // has to wait for a call already inside the client.
    std::shared_lock l(mu_);
    if (!c_) return errors::Ok();
    return c_->SendLogLine(line);
  }
  void Detach() {
    // Waits for the writes in progress; once this returns, no Write reaches the client again.
    std::unique_lock l(mu_);
    c_ = nullptr;
  }

 private:
  std::shared_mutex mu_;
  apigw::Client* c_;
};

// The collector's documents into the gateway's data chunker.
class APIGWMessageRelayer : public metricscollector::MessageRelayer {
 public:
  explicit APIGWMessageRelayer(apigw::Client& c) : c_(c) {}
  errors::Status SendForProcessing(std::stop_token, std::string_view document) override {
    return c_.SendDelimited(document);
  }
  errors::Status Close() override { return c_.Close(); }

 private:
  apigw::Client& c_;
};

// Two ids give "[c1 c2]", an empty list gives "[]".
std::string ClientIDs(const std::vector<std::string>& ids) {
  return fmt::format("[{}]", fmt::join(ids, " "));
}

// Refers to Run's parameters and must not outlive them; on_refusal is held by value and copied
// into the configuration of each attempt.
struct GatewayArgs {
  const apigw::OnboardingRequestSigner& signer;
  const apigw::Doer& doer;
  const RunConfig& cfg;
  const Options& opts;
  std::function<void()> on_refusal;
};

// Makes the data signer first and then the client that takes it over. A signer error goes back
// unchanged, and Run decides whether to try again.
errors::Result<std::unique_ptr<apigw::Client>> initApiGW(std::stop_token stop,
                                                         const GatewayArgs& a) {
  apigw::SignerConfig sc{.base_url = a.opts.base_url,
                         .user_agent_base = kToolName + a.cfg.Version,
                         .env = a.cfg.DeploymentName,
                         .track = a.cfg.DeploymentTrack,
                         .site_id = a.cfg.SiteId,
                         .org_id = a.cfg.OrgId,
                         .dir = a.opts.key_dir};
  sc.clock = a.opts.clock;
  sc.max_answer_bytes = a.opts.limits.max_answer_bytes;
  auto signer = apigw::DataSigner::New(stop, sc, a.signer, a.doer);
  if (!signer) return tl::unexpected(signer.error());
  apigw::GatewayConfig gc{.base_url = a.opts.base_url,
                          .limits = a.opts.limits,
                          .clock = a.opts.clock,
                          .on_repeated_onboard_failure = a.on_refusal};
  // The handlers only write into the logger (the log chunker never waits for a send), so
  // they run on the caller's thread instead of a thread per line.
  return std::make_unique<apigw::Client>(
      stop, std::shared_ptr<apigw::SignedRequestCreator>(std::move(*signer)), a.doer, gc,
      [](const std::string& m) { ql::Infof("{}", m); },
      [](const errors::Error& e) { ql::Errorf("{}", e.Message()); });
}

// Waits until stop.
void WaitFor(std::stop_token stop) {
  // Nothing notifies cv and the predicate is never true, so only the stop ends the wait. A stop
  // that was requested earlier returns at once.
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock l(m);
  cv.wait(l, stop, [] { return false; });
}

}  // namespace

Options Options::FromSettings(const utils::SettingLookup& lookup) {
  Options o;
  o.limits = apigw::GatewayLimits::FromSettings(lookup);
  utils::ReadPositiveSetting(lookup, "TARN_SC_METRICS_GATEWAY_RETRY", o.gateway_retry);
  utils::ReadPositiveSetting(lookup, "TARN_SC_METRICS_WORKERS", o.workers);
  utils::ReadPositiveSetting(lookup, "TARN_SC_METRICS_STATS_FLUSH", o.stats_flush);
  return o;
}

errors::Status Run(std::stop_token stop, apigw::OnboardingRequestSigner signer,
                   std::shared_ptr<const device::DeviceCredsClient> devices, apigw::Doer doer,
                   std::shared_ptr<qellogger::Writer> log_writer, bool running_as_lib,
                   RunConfig cfg, Options opts) {
  // The service's own stop: the host's, or the back end's repeated refusal.
  std::stop_source service_stop;
  // If the host's stop has already been requested, this callback runs right here and st is stopped
  // from the start.
  std::stop_callback link(stop, [&] { service_stop.request_stop(); });
  std::atomic<bool> refused{false};
  const auto st = service_stop.get_token();

  ql::SetLogger(logging::NewHostLogger(log_writer));
  // Reinstalls a host logger on whichever way Run ends, the early returns included.
  struct HostLoggerAgain {
    std::shared_ptr<qellogger::Writer> w;
    ~HostLoggerAgain() { ql::SetLogger(logging::NewHostLogger(w)); }
  } host_logger_again{log_writer};
  ql::Infof("TarnMetricsService, SC version {} initializing (at org={}, site={})", cfg.Version,
            cfg.OrgId, cfg.SiteId);

  // Without a durations function the defaults hold, 60 minutes for both the round and the
  // collection period.
  auto d = opts.durations ? opts.durations() : errors::Result<Durations>(Durations{});
  if (!d) return tl::unexpected(d.error());
  // A round of 0 would tick without pause and never see its stop.
  if (d->round.count() <= 0 || d->collection.count() < 0)
    return errors::Failf("invalid durations: a round of {} min, a collection period of {} min",
                         d->round.count(), d->collection.count());
  // From here on in milliseconds: 60 min become 3600000 ms. A collection period of 0 is valid and
  // gets this far.
  const std::chrono::milliseconds round = d->round, collection_period = d->collection;

  device::DeviceCredentialsCache creds(
      [devices](const std::string& serial) -> errors::Result<device::DeviceCredentials> {
        return devices->GetDeviceCredentials(serial);
      },
      opts.clock.now);

  // Sets the flag before the stop, so that Run, once awake, can tell a refusal from the host's
  // stop. It does no teardown itself; that stays on Run's thread.
  GatewayArgs ga{signer, doer, cfg, opts, [&] {
                   refused = true;
                   service_stop.request_stop();
                 }};
  std::unique_ptr<apigw::Client> gw;
  // Attempts are not limited in number. A stop in this loop returns without an error, and no task
  // has to be joined because none has been started.
  while (!gw) {
    auto g = initApiGW(st, ga);
    if (g) {
      gw = std::move(*g);
      break;
    }
    if (st.stop_requested()) return errors::Ok();
    ql::Errorf("Failed to create MetricsCollector ({}). Will retry in five minutes.",
               g.error().Message());
    // A false result is taken as a stop during the wait.
    if (!opts.clock.sleep(opts.gateway_retry, st)) return errors::Ok();
  }

  // Shared with the cloud logger's callback: another thread may still hold that logger after it
  // has been replaced, and then finds a detached sink.
  auto sink = std::make_shared<GatewayLogSink>(gw.get());
  ql::SetLogger(logging::NewCloudLogger([sink](std::string_view line) { return sink->Write(line); },
                                        log_writer, cfg.DeploymentTrack, cfg.Version));
  ql::Infof("Running TarnMetricsService, SC version: {} ({}/{})", cfg.Version, cfg.DeploymentName,
            cfg.DeploymentTrack);
  ql::Infof("OrganizationID is: {}", cfg.OrgId);
  ql::Infof("SiteId is: {}", cfg.SiteId);

  apigw::Client& client = *gw;
  // Ten seconds less than a round, so that a value fetched in one round has expired by the next:
  // 60 min give 59 min 50 s. The shortest round accepted above, 1 min, still leaves 50 s.
  cachedvalue::CachedValue<bool> optin(
      round - 10s, [&client](std::stop_token s) { return client.GetOptInStatus(s); },
      opts.clock.now);
  cachedvalue::CachedValue<apigw::BrandingResponse> branding(
      24h, [&client, org = cfg.OrgId](std::stop_token s) { return client.GetOrgBranding(s, org); },
      opts.clock.now);
  // The collection, the core dumps and the reporter all ask through this and so share one cached
  // answer. It refers to optin, which therefore has to outlive their threads.
  auto get_optin = [&optin](std::stop_token s) { return optin.GetValue(s); };

  // The metrics collection: jobs as timers on one bounded pool.
  metricscollector::Parameters p;
  p.OptIn = get_optin;
  p.OrgId = cfg.OrgId;
  p.SiteId = cfg.SiteId;
  p.SCHTTPClientTimeout = opts.device_timeout;
  p.DeploymentName = cfg.DeploymentName;
  p.DeploymentTrack = cfg.DeploymentTrack;
  p.OrgBranding = [&branding](std::stop_token s) -> errors::Result<metricscollector::Branding> {
    auto b = branding.GetValue(s);
    if (!b) return tl::unexpected(b.error());
    return metricscollector::Branding{b->Branding, b->ClientIds};
  };
  p.ToolNameVersion = kToolName + cfg.Version;
  p.IsEmbeddedDevice = cfg.IsEmbedded;
  p.RoundDuration = round;
  p.CollectionDuration = collection_period;
  p.SCAppName = cfg.AppName;
  p.SCVersion = cfg.Version;
  p.RunningAsLib = running_as_lib;

  metricscollector::Runtime rt;
  // Leaves one byte of a chunk for the delimiter that goes out with each document.
  rt.max_document = opts.limits.data_chunk_bytes - 1;
  // Declared ahead of the collector because device_doer keeps a raw pointer to it; it has to live
  // until the collection has been joined.
  std::unique_ptr<http::client::Client> device_client;
  if (opts.device_doer) {
    rt.device_doer = opts.device_doer;
  } else {
    auto o = device::DeviceClientOptions(opts.device_timeout);
    o.max_response_body_bytes = rt.max_document;
    device_client = std::make_unique<http::client::Client>(o);
    rt.device_doer = [c = device_client.get()](const http::client::Request& r) { return c->Do(r); };
  }
  utils::WorkerPool pool({.threads = opts.workers, .name = "metrics"});
  rt.schedule = orderfullfiller::PoolSchedule(pool);
  rt.next_tick = metricscollector::RealTicker(round);
  rt.metrics_flush = opts.stats_flush;
  rt.now = opts.clock.now;
  APIGWMessageRelayer relayer(client);
  metricscollector::MetricsCollector collector(
      p, relayer,
      [&client](std::stop_token s, std::chrono::milliseconds t, const monitor::MetricData& m) {
        return client.PutMetricsData(s, m, t);
      },
      [devices] { return devices->GetDevices(); }, creds, rt);
  // The thread sees its own jthread token and not st, so a service stop reaches it only through
  // the request_stop further down, after the pool has stopped.
  std::jthread collecting([&collector](std::stop_token s) {
    utils::SetThreadName("metrics-collect");
    collector.CollectMetrics(s);
  });

  // The branding once at the start (a success stays cached for the collector).
  apigw::BrandingResponse b;
  // Uses st, so a stop can cut the call short. After a failure b stays empty, and the lines below
  // log "[]" and an empty branding.
  if (auto got = branding.GetValue(st); !got) {
    ql::Warnf("Branding endpoint call failed, continuing without branding: {}",
              got.error().Message());
  } else {
    b = *got;
  }
  ql::Infof("ClientIDs for this organization are: {}", ClientIDs(b.ClientIds));
  ql::Infof("Branding for this organization is: {}", b.Branding);

  // The core dumps, when the host gave a collector.
  std::jthread cores;
  if (opts.core_dumps) {
    CoreDumpParameters cp{
        .OptIn = get_optin,
        .OrgId = cfg.OrgId,
        .SiteId = cfg.SiteId,
        .DeploymentName = cfg.DeploymentName,
        .DeploymentTrack = cfg.DeploymentTrack,
        .OrgBranding = [&branding](std::stop_token s) { return branding.GetValue(s); }};
    // cp is copied because it ends with this block while the thread runs on; everything else
    // captured belongs to Run and outlives the join.
    cores = std::jthread([&, cp](std::stop_token s) {
      utils::SetThreadName("core-collect");
      opts.core_dumps->CollectCores(s, cp, CoreDumpHandles{client, *devices, creds, doer});
    });
  }

  // The reporter holds this by reference, so it must stay in place until the reporter is joined.
  devicesreporter::Deps rd{
      .optin = get_optin,
      .devices = [devices] { return devices->GetDevices(); },
      .send =
          [&client](std::stop_token s, const std::vector<std::string>& serials) {
            return client.ReportDevices(s, serials);
          },
      .sleep = opts.clock.sleep};
  std::jthread reporter([&rd, every = opts.report_every](std::stop_token s) {
    utils::SetThreadName("metrics-report");
    devicesreporter::InitiateReporting(s, rd, every);
  });

  WaitFor(st);

  // Running jobs see the pool's stop and end; jobs not yet due are dropped. Only then does the
  // collection end (its pass no longer waits for them) and run its stop sequence.
  pool.Stop();
  collecting.request_stop();
  collecting.join();
  cores.request_stop();
  if (cores.joinable()) cores.join();
  reporter.request_stop();
  reporter.join();
  // Order matters. Detaching waits for lines on their way into the client and drops later ones,
  // the host logger then takes over, and only after that is the client destroyed; whatever is
  // logged during its destruction goes to the host alone.
  sink->Detach();
  ql::SetLogger(logging::NewHostLogger(log_writer));
  gw.reset();
  // Read after all joins. When a refusal and a host stop both occurred, the refusal is reported.
  if (refused) return errors::Fail(apigw::ErrRepeatedlyFailedToOnboard);
  return errors::Ok();
}

}  // namespace metrics::service
