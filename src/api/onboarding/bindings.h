// The onboarding handler's interfaces bound to the controller's components. Templates, so
// that this package links none of them; start-up instantiates them with the real handles.
// An operation a base binding cannot reach answers "... is not available in this build" (the
// step that needs it fails with that text) unless a subclass forwards it: the start-up's
// deployer binding does, for application deployment and the automated-upgrade switch.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/onboarding/onboarding.h"
#include "devicesoftwaredeployer/dsddbsettings/dsddbsettings.h"
#include "eventsource/follow.h"
#include "eventsource/handler.h"

namespace onboarding {

// Device updates taken from the entity store's real-time stream into a queue of our own.
class StoreDeviceChanges : public DeviceChanges {
 public:
  explicit StoreDeviceChanges(const eventsource::Handler& store);
  std::optional<Change> Next(std::chrono::steady_clock::time_point deadline) override;

 private:
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Change> changes;
  };
  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
  eventsource::Follower follower_;  // last: stopped before the queue goes
};

// devices::Handler: GetAllSiteDeviceIDs, GetDevice.
template <class H>
class DevicesOf : public Devices {
 public:
  DevicesOf(std::shared_ptr<H> h, std::shared_ptr<const eventsource::Handler> store)
      : h_(std::move(h)), store_(std::move(store)) {}
  std::vector<std::string> SiteDeviceIDs() override { return h_->GetAllSiteDeviceIDs(); }
  std::optional<types::Device> GetDevice(const std::string& id) override {
    return h_->GetDevice(id);
  }
  std::unique_ptr<DeviceChanges> Subscribe() override {
    return std::make_unique<StoreDeviceChanges>(*store_);
  }

 private:
  std::shared_ptr<H> h_;
  std::shared_ptr<const eventsource::Handler> store_;
};

// site::Handler: SiteID, GetAnnounceInfo, UpdateSite.
template <class H>
class SiteOf : public Site {
 public:
  explicit SiteOf(std::shared_ptr<H> h) : h_(std::move(h)) {}
  std::string SiteID() override { return h_->SiteID(); }
  bool CloudConnected() override { return h_->GetAnnounceInfo().CloudConnected; }
  errors::Status UpdateSite(const types::Site& partial) override { return h_->UpdateSite(partial); }

 private:
  std::shared_ptr<H> h_;
};

// The deployer's onboarding flag and the stored deployer settings. Application deployment and
// the automated-upgrade switch answer that they are missing; the start-up overrides both.
template <class H, class DB>
class DeployerOf : public Deployer {
 public:
  DeployerOf(std::shared_ptr<H> h, std::shared_ptr<DB> db) : h_(std::move(h)), db_(std::move(db)) {}
  void SetOnboardingRunning(bool running) override { h_->SetOnboardingRunning(running); }
  errors::Status DeployApplications(const std::string&, const std::vector<std::int64_t>&,
                                    bool) override {
    return errors::Fail("application deployment is not available in this build");
  }
  errors::Status SetUseTrackedTarnOs(bool tracked) override {
    dsddbsettings::SaveUseTrackedTarnOs(*db_, tracked);
    return {};
  }
  errors::Status SaveRecommendedFirmwareRule(const std::string& rule) override {
    dsddbsettings::SaveRecommendedFirmwareRule(*db_, rule);
    return {};
  }
  errors::Status SetFirmwarePolicyForDeviceHost(const std::string& rule) override {
    return dsddbsettings::SetFirmwarePolicyForDeviceHost(*db_, rule);
  }
  errors::Status SetAutomatedFirmwareUpgrades(bool) override {
    return errors::Fail("the automated firmware upgrade switch is not available in this build");
  }

 private:
  std::shared_ptr<H> h_;
  std::shared_ptr<DB> db_;
};

}  // namespace onboarding
