/*
 * Runs the metrics service after a start delay, in two ways that share BeforeTheWait and
 * RunService. New does everything on the caller's thread. Host goes from Attempt through a timer
 * to StartService, then to Serve on a separate thread; after a repeated refusal Serve arms a pause
 * timer that leads back to Attempt. mu_ guards the stopped flag, the timer and the thread handle.
 * Whatever arms a timer or starts the thread checks that flag under the lock first, so nothing new
 * begins once Stop has set it.
 */
#include "tarnmetricservice/service.h"

#include "base/log/log.h"
#include "base/text/text.h"
#include "base/utils/threadname.h"
#include "base/utils/utils.h"
#include "metrics/corecollector/servicecoredumps.h"
#include "tarnmetricservice/inventory.h"
#include "tarnmetricservice/omqlogwriter.h"
#include "tarnmetricservice/tarnmetrics.h"

namespace tarnmetrics {

namespace {

// The onboarding request signer of the gateway: the site's signature over the header map.
metrics::apigw::OnboardingRequestSigner SignerOf(std::shared_ptr<digitalsignature::Handler> h) {
  // The lambda shares ownership of the handler, which therefore lives as long as the service keeps
  // the signer. A null handler turns into an error at the first signing, not a crash.
  return [h](std::stop_token, http::client::Header& header) -> errors::Status {
    if (!h) return errors::Fail("no site request signer");
    if (auto r = h->SignRequest(&header); !r) return tl::unexpected(r.error());
    return errors::Ok();
  };
}

std::string WaitText(std::chrono::milliseconds d) {
  return d == std::chrono::minutes(5) ? "5m" : text::FormatDuration(d);
}

}  // namespace

void Config::ReadSettings(const utils::SettingLookup& lookup) {
  // FromSettings returns a whole new Options, which would wipe the two values set by the host;
  // they are saved here and put back afterwards.
  auto base_url = service.base_url;
  auto key_dir = service.key_dir;
  service = metrics::service::Options::FromSettings(lookup);
  service.base_url = base_url;
  service.key_dir = key_dir;
  service.core_dumps = metrics::corecollector::NewServiceCoreDumps(
      metrics::corecollector::Limits::FromSettings(lookup));
  utils::ReadPositiveSetting(lookup, "TARN_SC_METRICS_START_DELAY", startDelay);
  utils::ReadPositiveSetting(lookup, "TARN_SC_METRICS_RESTART_PAUSE", restartPause);
  // Refused at start like the other settings, not minutes later when the service runs.
  auto durations = initMCDurations(lookup);
  if (!durations) logging::Panicf("Invalid metrics service setting: {}", durations.error());
  // Captures the values just checked, so a later change of the settings cannot bring in durations
  // that were never validated.
  service.durations = [d = *durations] { return errors::Result<Durations>(d); };
}

namespace {

// The service after its wait, with the metrics track.
errors::Status RunService(std::stop_token stop, const Config& cfg, const std::string& track) {
  logging::Infof("Starting OMQ...");
  auto inventory = std::make_shared<device>(*cfg.inventory);
  // The adapter holds only a reference to the inventory, so the first lambda also keeps the
  // shared_ptr. Both lambdas go into the same client. cfg.inventory must not be null, as it is
  // dereferenced above.
  auto getter = std::make_shared<const metrics::device::DeviceCredsClient>(
      [inventory, keep = cfg.inventory] { return inventory->GetDevices(); },
      [inventory](const std::string& serial) { return inventory->GetDevice(serial); });
  auto opts = cfg.service;
  // For a Config on which ReadSettings was not called: the durations are then read from the
  // environment when the service asks for them.
  if (!opts.durations) opts.durations = [] { return initMCDurations(utils::Getenv); };
  metrics::service::RunConfig rc{.DeploymentName = cfg.cloudEnv,
                                 .OrgId = cfg.orgID,
                                 .SiteId = cfg.siteID,
                                 .DeploymentTrack = track,
                                 .IsEmbedded = cfg.embedded,
                                 .AppName = cfg.appName,
                                 .Version = cfg.version};
  auto st = metrics::service::Run(stop, SignerOf(cfg.signer), getter, cfg.cloudClient,
                                  std::make_shared<OMQLogWriter>(), true, rc, opts);
  if (!st) return errors::Wrap(st.error(), "failed to start OMQ");
  return errors::Ok();
}

// The track check and the line before the wait; the metrics track.
errors::Result<std::string> BeforeTheWait(const Config& cfg) {
  // Checked before the log line, so a bad track fails without announcing a wait.
  auto track = validateTrack(cfg.trackName, cfg.experimentalName);
  if (!track) return errors::Wrap(track.error(), "failed to validate track");
  logging::Infof("Waiting {} before starting OMQ...", WaitText(cfg.startDelay));
  return *track;
}

void LogFailure(const errors::Error& e) { logging::Errorf("OMQ could not be started: {}", e); }

}  // namespace

errors::Status New(std::stop_token stop, const Config& cfg) {
  auto track = BeforeTheWait(cfg);
  if (!track) return tl::unexpected(track.error());
  // A false result means that stop came during the wait, which counts as a normal end and not as
  // an error.
  if (!utils::Sleep(stop, cfg.startDelay)) return errors::Ok();
  return RunService(stop, cfg, *track);
}

Host::Host(Config cfg, utils::Scheduler& scheduler) : cfg_(std::move(cfg)), scheduler_(scheduler) {}

void Host::Start() { Attempt(); }

// Called by Start and again by the pause's timer, so the track check, the log line and the full
// start delay are repeated before each new service. A track error arms no timer and ends the
// cycle.
void Host::Attempt() {
  auto track = BeforeTheWait(cfg_);
  if (!track) {
    LogFailure(track.error());
    return;
  }
  // Arming under the lock leaves Stop two cases: it finds the timer and takes it, or it has
  // already set stopped_ and no timer is armed.
  std::lock_guard l(mu_);
  if (stopped_) return;
  // Replacing the handle from its own run (the pause's) does not wait for itself.
  timer_ = scheduler_.Start(cfg_.startDelay, [this, track = *track](std::stop_token) {
    StartService(track);
    return utils::Scheduler::Next();
  });
}

void Host::StartService(std::string track) {
  // Declared outside the locked block so that its destructor, which joins the previous thread,
  // runs after mu_ is released. That thread may still need mu_ at the end of Serve, and joining it
  // under the lock could deadlock.
  std::jthread ended;
  {
    std::lock_guard l(mu_);
    if (stopped_) return;
    // The thread of a refused service has armed the pause and is returning.
    ended = std::move(service_);
    service_ = std::jthread([this, track = std::move(track)](std::stop_token st) {
      utils::SetThreadName("metricservice");
      Serve(st, track);
    });
  }
}

void Host::Serve(std::stop_token stop, const std::string& track) {
  utils::SetThreadName("metrics host");
  auto st = RunService(stop, cfg_, track);
  // An error that arrives after a stop request is dropped without a log line, as it belongs to the
  // shutdown.
  if (st || stop.stop_requested()) return;
  LogFailure(st.error());
  // Has to see through the "failed to start OMQ" wrapping added by RunService. Any other error
  // ends here with no timer armed.
  if (!errors::Is(st.error(), metrics::apigw::ErrRepeatedlyFailedToOnboard)) return;
  logging::Infof("Starting OMQ again in {}", text::FormatDuration(cfg_.restartPause));
  std::lock_guard l(mu_);
  if (stopped_) return;
  // The pause leads to Attempt, which waits the start delay again: with the defaults the next
  // service starts 1 h 5 min after the refusal.
  timer_ = scheduler_.Start(cfg_.restartPause, [this](std::stop_token) {
    Attempt();
    return utils::Scheduler::Next();
  });
}

void Host::Stop() {
  utils::Periodic timer;
  std::jthread service;
  {
    // Moving both handles out under the lock gives them one owner, so a second Stop finds no
    // thread left to join.
    std::lock_guard l(mu_);
    stopped_ = true;
    timer = std::move(timer_);
    service = std::move(service_);
  }
  // Outside mu_: a running timer or a refused service may be waiting for it.
  timer.Stop();
  // On a jthread without a thread, as when stopped during the first wait, this does nothing and
  // joinable() is false.
  service.request_stop();
  if (service.joinable()) service.join();
}

}  // namespace tarnmetrics
