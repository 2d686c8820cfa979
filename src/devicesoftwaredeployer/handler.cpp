#include "devicesoftwaredeployer/handler.h"

#include <fmt/format.h>

#include <utility>

#include "devicesoftwaredeployer/dsddbsettings/dsddbsettings.h"
#include "devicesoftwaredeployer/settingshandlers.h"
#include "pkg/log/log.h"
#include "pkg/utils/utils.h"
#include "policy/handler.h"

namespace devicesoftwaredeployer {
namespace {

using namespace std::chrono_literals;



}  // namespace

std::shared_ptr<PolicyHandler> NewPolicyHandler(policy::Handler& engine) {
  return policy::EngineOf(engine);
}

Handler::Handler(Dependencies deps, Settings settings)
    : deps_(std::move(deps)),
      settings_(std::move(settings)),
      es_(*deps_.eventSource),
      yuxPoliciesEnabled_(deps_.yuxPoliciesEnabled),
      lastFirmwareCheck_(std::chrono::system_clock::now() - std::chrono::hours(24 * 10)),
      workers_(
          {.threads = static_cast<std::size_t>(utils::MustEnvVarInt("TARN_SC_DSD_WORKERS", 8, 1)),
           .name = "deployer",
           .runQueuedAtStop = false}) {}

std::shared_ptr<Handler> Handler::New(Dependencies deps, Settings settings) {
  if (!settings.cloud) settings.cloud = devicemodel::CloudSettings::FromEnvironment();
  if (!settings.deploymentMode) settings.deploymentMode = [] { return std::string("revozoro"); };
  const bool tracked = dsddbsettings::GetUseTrackedTarnOs(*deps.db);
  std::shared_ptr<Handler> h(new Handler(std::move(deps), std::move(settings)));
  const auto& site = h->settings_.site;
  const auto& cloud = *h->settings_.cloud;
  h->deviceInfoProvider_ =
      std::make_unique<deviceinfoprovider::Handler>(deviceinfoprovider::Handler::Options{
          .dsd_cloud_base_url = h->deps_.dsdCloudBaseURL,
          .site_id = site.ID,
          .org_id = site.OrganizationID.value_or(""),
          .site_version = site.SiteVersion.value_or(""),
          .track = h->settings_.track.String(),
          .use_tracked_tarn_os = tracked,
          .sw_info_api_key = cloud.sw_info_api_key,
          .sw_info_max_answer_bytes = cloud.sw_info_max_answer_bytes,
          .small_answer_max_bytes = cloud.sn_info_max_answer_bytes,
          .attempts = cloud.attempts,
          .retry_pause = cloud.retry_pause,
          .http_client = h->settings_.cloudClient,
          .pause = h->settings_.pause,
          .stop = h->stop_.get_token(),
      });
  auto& fwd = h->settings_.firmwareDeployment;
  if (!h->deps_.deployStorage) {
    devicesoftwarestorage::Handler::Options o;
    o.httpClient = fwd.downloadClient ? fwd.downloadClient : h->settings_.cloudClient;
    o.cacheSuffix = h->deps_.cacheSuffix;
    o.root = fwd.cacheRoot;
    o.privateDir = fwd.privateDir;
    o.limits = fwd.downloadLimits ? *fwd.downloadLimits : devicesoftwarestorage::DownloadLimits::FromEnv();
    o.stop = h->stop_.get_token();
    h->deps_.deployStorage = std::make_shared<devicesoftwarestorage::Handler>(std::move(o));
  }
  if (!h->deps_.useFileCache) h->deps_.deployStorage->DisableCache();
  if (!h->deps_.firmwareDeployer && h->deps_.deviceHTTP) {
    auto device_firmware = fwd.deviceFirmware;
    device_firmware.stop = h->stop_.get_token();  // the deployer's stop ends its device requests
    h->deps_.firmwareDeployer =
        std::make_shared<const firmwaredeploy::Handler>(h->deps_.deviceHTTP, device_firmware);
  }
  h->maxParallelFirmwareDeployments_ =
      static_cast<int>(site.MaxParallelFirmwareDeployments.value_or(1));
  std::weak_ptr<Handler> weak = h;
  h->batch_ = batching::NewBatch(
      h->settings_.batchInterval.value_or(10s), 100, std::any(std::string()),
      [weak](std::vector<batching::KeyWithData> items) {
        if (auto self = weak.lock()) self->updateDesiredDULOs(items);
      },
      h->settings_.batchTimers);
  return h;
}

Handler::~Handler() { Stop(); }

void Handler::Stop() {
  stop_.request_stop();
  if (batch_) batch_->Close();
  for (auto& t : observers_) {
    t.request_stop();
    if (t.joinable()) t.join();
  }
  tasks_.Stop();
  workers_.Stop();
}

void Handler::RegisterHandlers(PolicyHandler& engine) {
  types::TarnSettings fw;
  fw.FirmwareDeploy = types::FirmwareDeploySetting{};
  engine.RegisterHandler(NewFirmwareSettingsHandler(es_, weak_from_this()), fw);
  types::TarnSettings app;
  app.ApplicationDeploy = types::ApplicationDeploySetting{};
  engine.RegisterHandler(NewApplicationSettingsHandler(es_, weak_from_this()), app);
}

bool Handler::spawn(std::function<void(std::stop_token)> fn) {
  return workers_.Submit(std::move(fn));
}

bool Handler::sleep(std::chrono::nanoseconds d) {
  if (settings_.pause) return settings_.pause(stop_.get_token(), d);
  return utils::Sleep(stop_.get_token(), d);
}

void Handler::Start() {
  startSynchronous();
  bool started = tasks_.Spawn([this](std::stop_token st) {
    startAsynchronous(st);
    std::lock_guard l(startLock_);
    startDone_ = true;
    startCv_.notify_all();
  });
  if (!started) {
    std::lock_guard l(startLock_);
    startDone_ = true;
  }
}

void Handler::WaitForStart() {
  std::unique_lock l(startLock_);
  startCv_.wait(l, [this] { return startDone_; });
}

void Handler::startSynchronous() {
  initializeCache();
  qivrRecommendedPolicyID_ = addQIVRRecommendedPolicyIfMissing();
  {
    std::lock_guard l(firmwarePoliciesMapLock_);
    firmwarePoliciesMap_[types::FirmwarePolicyType::kQivrRecommended] = qivrRecommendedPolicyID_;
  }
  verifyDefaultDULOPolicies();
  if (yuxPoliciesEnabled_) {
    ensureYUXPoliciesExists();
  } else {
    const bool beta = settings_.track.Beta();
    if (auto st = setEarlyFirmwareOptIn(beta); !st) {
      logging::Warnf("Failed to opt in or out ({}) of early firmware: {}", beta, st.error());
    }
  }
  if (settings_.deploymentMode() == "devicehost") {
    auto pt = dsddbsettings::GetPolicyType(*deps_.db);
    if (pt.error && !pt.error->Is(sql::ErrValueNotFound)) {
      logging::Errorf("Error with dsddbsettings: {}", *pt.error);
    }
    if (pt.type != types::FirmwarePolicyType::kQivrRecommended) {
      std::vector<std::string> ids;
      for (const auto& d : allSiteDevices()) ids.push_back(d.DeviceID);
      if (auto st = SetFirmwarePolicyRule(pt.type, ids); !st) {
        logging::Errorf("Error with dsddbsettings: {}", st.error());
      }
    }
  }
  observe(es_.ObserveRealtime<types::Device>(), &Handler::onDeviceEvent);
  observe(es_.ObserveRealtime<types::DeviceModel>(), &Handler::onDeviceModelEvent);
  observe(es_.ObserveRealtime<types::Policy>(), &Handler::onPolicyEvent);
  observe(es_.ObserveRealtime<types::Site>(), &Handler::onSiteEvent);
}

void Handler::startAsynchronous(std::stop_token st) {
  updateSupportedApplications();
  if (st.stop_requested()) return;
  logging::Infof("Running update of desired firmware for devices at startup");
  updateDesiredDeploymentsForFirmware("Updating desired firmware at startup",
                                      DevicesWithPolicies(allSiteDevicesWithModels()));
  logging::Infof("Done running update of desired firmware for devices at startup");
  if (st.stop_requested()) return;
  auto devices = allSiteDevicesWithModels();
  const std::vector<types::Device> plain(devices.begin(), devices.end());
  finishOngoingApplicationDeployments(plain);
  checkFirmwareDeploymentCompleteForDevices(plain);
  executePendingFirmwareDeployments(plain);
  updateMissingFirmwareManagementStatusFields(plain);
  if (st.stop_requested()) return;
  updateDevicesInstalledApplications(plain);
  spawn([this, plain](std::stop_token) { removeQIVSIfPresent(plain); });
  updateHasAvailableRecommendedUpgradeForDevicesWithModel(devices);
  startDevicesPolicyApplications(plain);
  startApplicationPeriodicJobs();
  startPeriodicFunctionCall(settings_.firmwareDeployment.cachePurgeInterval, [this] { purgeCache(); });
}

void Handler::observe(eventsource::Stream<eventsource::Event> stream,
                      void (Handler::*react)(const eventsource::Event&)) {
  observers_.emplace_back([this, stream, react](std::stop_token st) mutable {
    while (!st.stop_requested() && !stop_.stop_requested()) {
      const eventsource::Event* e = stream.WaitNext(st);
      if (e == nullptr) return;
      (this->*react)(*e);
    }
  });
}

void Handler::MustStop() {
  stop_.request_stop();
  batch_->Close();
  for (auto& t : observers_) {
    t.request_stop();
    if (t.joinable()) t.join();
  }
  tasks_.Stop();
  if (auto st = deps_.db->Close(); !st) logging::Panicf("could not close event stream: {}", st.error());
}

types::RecommendedFirmwareRule Handler::GetRecommendedFirmwareRule() {
  return dsddbsettings::GetRecommendedFirmwareRule(*deps_.db);
}

int Handler::GetMaxParallelFirmwareDeployments() {
  std::lock_guard l(maxParallelFirmwareDeploymentsLock_);
  return maxParallelFirmwareDeployments_;
}

void Handler::SetMaxParallelFirmwareDeployments(int count) {
  std::lock_guard l(maxParallelFirmwareDeploymentsLock_);
  maxParallelFirmwareDeployments_ = count;
}

void Handler::RegisterAppStartedObserver(std::int64_t application_id,
                                         std::shared_ptr<AppStartedObserver> observer) {
  appStartedObservers_.emplace_back(application_id, std::move(observer));
}

bool Handler::DesiredTries::neverTriedToSetDesired(const std::string& id) {
  std::lock_guard l(lock_);
  return !tries_.contains(id);
}

void Handler::DesiredTries::setHasTriedToSetDesired(const std::string& id) {
  std::lock_guard l(lock_);
  tries_.insert(id);
}

std::map<std::string, std::uint32_t>
Handler::LatestRequestTracker::incrementMultipleDevicesLatestRequestID(
    const std::vector<deviceinfoprovider::DeviceWithPolicies>& list) {
  std::lock_guard l(lock_);
  std::map<std::string, std::uint32_t> out;
  for (const auto& d : list) out[d.Info.DeviceID] = ++requests_[d.Info.DeviceID];
  return out;
}

std::uint32_t Handler::LatestRequestTracker::getLatestDeviceRequestID(const std::string& id) {
  std::lock_guard l(lock_);
  auto it = requests_.find(id);
  return it == requests_.end() ? 0 : it->second;
}

}  // namespace devicesoftwaredeployer
