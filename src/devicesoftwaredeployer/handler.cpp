/*
 * Builds the deployer around one shared Context and runs its start and stop. New fills the Context
 * step by step, since the components take references to it and to those built before them. Start
 * sets up policies and observers on the caller's thread, then leaves the long pass over the site's
 * devices to a background task. Store events reach the reactions through observe. Stop raises the
 * shared stop token before it joins anything, so running work can see the end coming.
 */
#include "devicesoftwaredeployer/handler.h"

#include <fmt/format.h>

#include <utility>

#include "base/log/log.h"
#include "base/utils/utils.h"
#include "devicesoftwaredeployer/dsddbsettings/dsddbsettings.h"
#include "devicesoftwaredeployer/settingshandlers.h"
#include "policy/handler.h"

namespace devicesoftwaredeployer {
namespace {

using namespace std::chrono_literals;

}  // namespace

std::shared_ptr<PolicyHandler> NewPolicyHandler(policy::Handler& engine) {
  return policy::EngineOf(engine);
}

// ctx_ refers to the object behind context_, so context_ has to be initialised first. The
// functions set below capture this and serve the components as their way to the pool and the
// timers.
Handler::Handler(Dependencies deps, Settings settings)
    : context_(std::make_unique<Context>(
          Context{.deps = deps, .settings = std::move(settings), .es = *deps.eventSource})),
      ctx_(*context_),
      workers_(
          {.threads = static_cast<std::size_t>(utils::MustEnvVarInt("TARN_SC_DSD_WORKERS", 4, 1)),
           .name = "deployer",
           .runQueuedAtStop = false}) {
  ctx_.stop = stop_.get_token();
  ctx_.spawn = [this](std::function<void(std::stop_token)> fn) {
    return workers_.Submit(std::move(fn));
  };
  // Stop requests the stop before it takes periodicMu_. A call here therefore either sees the stop
  // and refuses, or has its timer in periodic_ when Stop swaps the list out; no timer is left
  // behind.
  ctx_.every = [this](std::chrono::nanoseconds interval, std::function<void()> job) {
    std::lock_guard lk(periodicMu_);
    if (stop_.stop_requested()) return false;
    periodic_.push_back(utils::Scheduler::Process().Every(
        interval, interval, [this, job = std::move(job)](std::stop_token st) {
          // Two tokens are tested: the timer's own and the deployer's. The second skips a run that
          // begins after Stop was called but before this timer was reached.
          if (!st.stop_requested() && !ctx_.stop.stop_requested()) job();
        }));
    return true;
  };
}

std::shared_ptr<Handler> Handler::New(Dependencies deps, Settings settings) {
  if (!settings.cloud) settings.cloud = devicemodel::CloudSettings::FromEnvironment();
  if (!settings.deploymentMode) settings.deploymentMode = [] { return std::string("revozoro"); };
  // Read now because deps is moved away on the next line.
  const bool tracked = dsddbsettings::GetUseTrackedTarnOs(*deps.db);
  std::shared_ptr<Handler> h(new Handler(std::move(deps), std::move(settings)));
  const auto& site = h->ctx_.settings.site;
  const auto& cloud = *h->ctx_.settings.cloud;
  h->deviceInfoProvider_ =
      std::make_unique<deviceinfoprovider::Handler>(deviceinfoprovider::Handler::Options{
          .dsd_cloud_base_url = h->ctx_.deps.dsdCloudBaseURL,
          .site_id = site.ID,
          .org_id = site.OrganizationID.value_or(""),
          .site_version = site.SiteVersion.value_or(""),
          .track = h->ctx_.settings.track.String(),
          .use_tracked_tarn_os = tracked,
          .sw_info_api_key = cloud.sw_info_api_key,
          .sw_info_max_answer_bytes = cloud.sw_info_max_answer_bytes,
          .small_answer_max_bytes = cloud.sn_info_max_answer_bytes,
          .attempts = cloud.attempts,
          .retry_pause = cloud.retry_pause,
          .http_client = h->ctx_.settings.cloudClient,
          .pause = h->ctx_.settings.pause,
          .stop = h->ctx_.stop,
      });
  // Set before the components are built, as they receive the Context and reach the provider
  // through this plain pointer.
  h->ctx_.deviceInfo = h->deviceInfoProvider_.get();
  h->policies_ = std::make_unique<FirmwarePolicies>(h->ctx_);
  auto& fwd = h->ctx_.settings.firmwareDeployment;
  // Storage passed in by the caller is kept. Otherwise downloads use the download client if there
  // is one, else the cloud client, and limits come from the settings before the environment.
  if (!h->ctx_.deps.deployStorage) {
    devicesoftwarestorage::Handler::Options o;
    o.httpClient = fwd.downloadClient ? fwd.downloadClient : h->ctx_.settings.cloudClient;
    o.cacheSuffix = h->ctx_.deps.cacheSuffix;
    o.root = fwd.cacheRoot;
    o.privateDir = fwd.privateDir;
    o.limits =
        fwd.downloadLimits ? *fwd.downloadLimits : devicesoftwarestorage::DownloadLimits::FromEnv();
    o.stop = h->ctx_.stop;
    h->ctx_.deps.deployStorage = std::make_shared<devicesoftwarestorage::Handler>(std::move(o));
  }
  // Applies to storage supplied by the caller as well.
  if (!h->ctx_.deps.useFileCache) h->ctx_.deps.deployStorage->DisableCache();
  if (!h->ctx_.deps.firmwareDeployer && h->ctx_.deps.deviceHTTP) {
    auto device_firmware = fwd.deviceFirmware;
    device_firmware.stop = h->ctx_.stop;  // the deployer's stop ends its device requests
    h->ctx_.deps.firmwareDeployer =
        std::make_shared<const firmwaredeploy::Handler>(h->ctx_.deps.deviceHTTP, device_firmware);
  }
  // The order is fixed: FirmwareDeployment takes a reference to the desired versions, and
  // Applications to both.
  h->desired_ = std::make_unique<DesiredVersions>(h->ctx_);
  h->firmware_ = std::make_unique<FirmwareDeployment>(h->ctx_, *h->policies_, *h->desired_);
  h->applications_ = std::make_unique<Applications>(h->ctx_, *h->desired_, *h->firmware_);
  return h;
}

Handler::~Handler() { Stop(); }

void Handler::Stop() {
  stop_.request_stop();
  // Members may still be null if New failed partway, and the destructor comes through here then
  // too.
  if (desired_) desired_->Stop();
  for (auto& f : observers_) f.Stop();
  std::vector<utils::Periodic> periodic;  // stopped outside the lock: a run may be adding one
  {
    std::lock_guard lk(periodicMu_);
    periodic.swap(periodic_);
  }
  for (auto& p : periodic) p.Stop();
  // Joined before the workers, because the start-up pass submits jobs to them.
  tasks_.Stop();
  workers_.Stop();
}

// weak_from_this needs an owning shared_ptr, so this can't be called from the constructor. Each
// example setting has just one part filled in, which marks the kind being registered.
void Handler::RegisterHandlers(PolicyHandler& engine) {
  types::TarnSettings fw;
  fw.FirmwareDeploy = types::FirmwareDeploySetting{};
  engine.RegisterHandler(NewFirmwareSettingsHandler(ctx_.es, weak_from_this()), fw);
  types::TarnSettings app;
  app.ApplicationDeploy = types::ApplicationDeploySetting{};
  engine.RegisterHandler(NewApplicationSettingsHandler(ctx_.es, weak_from_this()), app);
}

bool Handler::spawn(std::function<void(std::stop_token)> fn) { return ctx_.spawn(std::move(fn)); }

void Handler::Start() {
  startSynchronous();
  bool started = tasks_.Spawn([this](std::stop_token st) {
    startAsynchronous(st);
    std::lock_guard l(startLock_);
    startDone_ = true;
    startCv_.notify_all();
  });
  // A refused task would never mark the start as done, so it is marked here and a later
  // WaitForStart returns.
  if (!started) {
    std::lock_guard l(startLock_);
    startDone_ = true;
  }
}

// Call Start first: nothing else sets startDone_, and the wait has no time limit.
void Handler::WaitForStart() {
  std::unique_lock l(startLock_);
  startCv_.wait(l, [this] { return startDone_; });
}

// The observers come last, so the reactions are connected only once the policies have been set up.
void Handler::startSynchronous() {
  firmware_->initializeCache();
  policies_->StartRecommendedPolicy();
  applications_->verifyDefaultDULOPolicies();
  policies_->StartPreReleasePolicies();
  if (ctx_.settings.deploymentMode() == "devicehost") {
    auto pt = dsddbsettings::GetPolicyType(*ctx_.deps.db);
    // A value that was never stored is a normal case and is not logged.
    if (pt.error && !pt.error->Is(sql::ErrValueNotFound)) {
      logging::Errorf("Error with dsddbsettings: {}", *pt.error);
    }
    if (pt.type != types::FirmwarePolicyType::kQivrRecommended) {
      std::vector<std::string> ids;
      for (const auto& d : allSiteDevices(ctx_)) ids.push_back(d.DeviceID);
      // A failure is logged and the start goes on, so the observers are connected all the same.
      if (auto st = policies_->SetFirmwarePolicyRule(pt.type, ids); !st) {
        logging::Errorf("Error with dsddbsettings: {}", st.error());
      }
    }
  }
  observe(ctx_.es.ObserveRealtime<types::Device>(), &Handler::onDeviceEvent);
  observe(ctx_.es.ObserveRealtime<types::DeviceModel>(), &Handler::onDeviceModelEvent);
  observe(ctx_.es.ObserveRealtime<types::Policy>(), &Handler::onPolicyEvent);
  observe(ctx_.es.ObserveRealtime<types::Site>(), &Handler::onSiteEvent);
}

// The stop is tested between the long steps, so Stop waits for the current stretch and not for the
// whole pass.
void Handler::startAsynchronous(std::stop_token st) {
  updateSupportedApplications();
  if (st.stop_requested()) return;
  logging::Infof("Running update of desired firmware for devices at startup");
  desired_->updateDesiredDeploymentsForFirmware(
      "Updating desired firmware at startup",
      devicesoftwaredeployer::DevicesWithPolicies(
          ctx_, devicesoftwaredeployer::allSiteDevicesWithModels(ctx_)));
  logging::Infof("Done running update of desired firmware for devices at startup");
  if (st.stop_requested()) return;
  // Read again after the pass above, so the steps below work on the devices as that pass left
  // them.
  auto devices = devicesoftwaredeployer::allSiteDevicesWithModels(ctx_);
  // Shared with the queued removal rather than copied: a large site's list is megabytes.
  const auto shared =
      std::make_shared<const std::vector<types::Device>>(devices.begin(), devices.end());
  // Refers into shared, which lives until this function returns; the queued removal holds its own
  // reference and may run later.
  const std::vector<types::Device>& plain = *shared;
  applications_->finishOngoingApplicationDeployments(plain);
  firmware_->checkFirmwareDeploymentCompleteForDevices(plain);
  firmware_->executePendingFirmwareDeployments(plain);
  firmware_->updateMissingFirmwareManagementStatusFields(plain);
  if (st.stop_requested()) return;
  applications_->updateDevicesInstalledApplications(plain);
  ctx_.spawn([this, shared](std::stop_token) { applications_->removeQIVSIfPresent(*shared); });
  policies_->updateHasAvailableRecommendedUpgradeForDevicesWithModel(devices);
  // The elements with their models are no longer needed and are released before the remaining
  // steps, which read only plain.
  devices = {};
  applications_->startDevicesPolicyApplications(plain);
  applications_->startApplicationPeriodicJobs();
  firmware_->StartCachePurge();
}

// Events that arrive after the stop request are dropped. The callback holds a plain this, so the
// followers must be stopped before the components are destroyed, as Stop does.
void Handler::observe(eventsource::Stream<eventsource::Event> stream,
                      void (Handler::*react)(const eventsource::Event&)) {
  observers_.push_back(
      eventsource::Follow(std::move(stream), [this, react](const eventsource::Event& e) {
        if (!ctx_.stop.stop_requested()) (this->*react)(e);
      }));
}

types::RecommendedFirmwareRule Handler::GetRecommendedFirmwareRule() {
  return devicesoftwaredeployer::GetRecommendedFirmwareRule(ctx_);
}

std::shared_ptr<policy::SettingsHandler> NewFirmwareSettingsHandler(eventsource::Handler& events,
                                                                    std::weak_ptr<Handler> dsd) {
  // The component's pointer shares the deployer's ownership, so that a check in flight keeps
  // the whole deployer alive.
  std::shared_ptr<FirmwareDeployment> firmware;
  // If the deployer is already gone, the pointer stays null and the handler gets an empty
  // weak_ptr. Otherwise the weak_ptr outlasts this local and expires with the Handler, whose
  // ownership it shares.
  if (auto h = dsd.lock()) firmware = std::shared_ptr<FirmwareDeployment>(h, &h->Firmware());
  return NewFirmwareSettingsHandler(events, std::weak_ptr<FirmwareDeployment>(firmware));
}

std::shared_ptr<policy::SettingsHandler> NewApplicationSettingsHandler(eventsource::Handler& events,
                                                                       std::weak_ptr<Handler> dsd) {
  std::shared_ptr<Applications> applications;
  if (auto h = dsd.lock()) applications = std::shared_ptr<Applications>(h, &h->Apps());
  // The argument type selects the overload for the component, so this is not a call to itself.
  return NewApplicationSettingsHandler(events, std::weak_ptr<Applications>(applications));
}

}  // namespace devicesoftwaredeployer
