// The site's side of device metadata events: one event stream per site device in the
// metadata-event collector, started at Start, then kept in step with the device inventory's
// changes (join, leave, delete, a new base address or new credentials restart a stream); the
// cloud's schedule reloads from the edge link go straight to the collector.
//
//   auto mec = metadataevents::NewMetadataCollector(keyGetter, env, orgID, siteID, doer);
//   if (!mec) { logging::Warnf(...); updater = std::make_shared<metadataevents::Nop>(); }
//   auto h = metadataevents::NewHandler(*mec, devicesOf(inventory));
//   h->Start();  // at most StartOptions::wait; the other first fetches go on behind it
//   ...
//   h->Stop();
//
// Start subscribes to the inventory's changes before it reads the site devices, so a device
// that joins meanwhile is not missed. The first schedule fetches run 16 at a time; a change of
// a device whose first start is still queued replaces that start, one under way is waited for.
//
// Stop ends the schedule fetches under way (first starts, changes, reloads) at once, then
// every stream.
//
// Thread-safety: Start and Stop exclude each other; UpdateSchedules and UpdateAllSchedules may
// be called from any thread at any time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "base/errors/errors.h"
#include "base/utils/pool.h"
#include "base/utils/settings.h"
#include "eventsource/event.h"
#include "eventsource/follow.h"
#include "eventsource/observable.h"
#include "metadataevents/metadata/metadata.h"
#include "metadataevents/stream/collector.h"
#include "metadataevents/stream/device.h"
#include "remoteaccess/edgelink/edgelink.h"
#include "types/device.h"

namespace metadataevents {

using metadata::DeviceIdentity;

// The collector as the adapter drives it.
class metadataCollector {
 public:
  virtual ~metadataCollector() = default;
  // stop ends the device's first schedule fetch early.
  virtual errors::Status Start(const metadata::Device& device, std::stop_token stop) = 0;
  virtual void Stop(const std::string& deviceID) = 0;
  virtual void StopAll() = 0;
  virtual void UpdateAllSchedules() = 0;
  virtual errors::Status UpdateSchedules(const DeviceIdentity& id, std::stop_token stop) = 0;
};

// The device inventory as the adapter reads it.
class deviceGetter {
 public:
  virtual ~deviceGetter() = default;
  // Every site device, each row as read (a row that cannot be read is an error); the read
  // transaction ends before this returns.
  virtual std::vector<errors::Result<types::Device>> SiteDevices() = 0;
  virtual eventsource::Stream<eventsource::Event> MonitorDeviceChanges() = 0;
};

// The library's logger over the process log.
class Logger final : public metadata::CustomLogger {
 public:
  void Debug(const std::string& msg) override;
  void Info(const std::string& msg) override;
  void Warn(const std::string& msg) override;
  void Error(const std::string& msg) override;
  // ERROR line, the log closed, the process ends.
  [[noreturn]] void Fatal(const std::string& msg);
};

// The address and credentials of one device record, taken when its stream starts. Only these
// are kept: a started device lives as long as its stream, and a whole record is kilobytes.
class deviceDetailsGetter final : public metadata::DeviceInfoGetter {
 public:
  explicit deviceDetailsGetter(const types::Device& d);
  std::string GetBasePath(const std::string&) const override { return basePath_; }
  std::string GetUsername(const std::string&) const override { return username_; }
  std::string GetPassword(const std::string&) const override { return password_; }

 private:
  std::string basePath_;  // BaseURI without trailing "/"
  std::string username_;
  std::string password_;
};

// The edge link's schedules updater when no collector could be made: accepts and ignores.
class Nop final : public ::edgelink::SchedulesUpdater {
 public:
  void Start() {}
  void Stop() {}
  void UpdateAllSchedules() override {}
  errors::Status UpdateSchedules(const ::edgelink::DeviceIdentity&) override { return {}; }
};

// TARN_SC_METADATA_START_WAIT (60 s), TARN_SC_METADATA_START_WORKERS (16).
struct StartOptions {
  std::chrono::milliseconds wait = std::chrono::seconds(60);  // Start's bound, all devices
  std::size_t workers = 16;                                   // first starts at once
};
StartOptions StartOptionsFromSettings(const utils::SettingLookup& lookup);

class Handler final : public ::edgelink::SchedulesUpdater {
 public:
  Handler(std::shared_ptr<metadataCollector> mec, std::shared_ptr<deviceGetter> dg,
          StartOptions options = {});
  ~Handler() override;
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // stop (the process's) ends the wait early; the first starts go on.
  void Start(std::stop_token stop = {});
  void Stop();
  void UpdateAllSchedules() override { mec_->UpdateAllSchedules(); }
  // Its fetch ends at once with Stop.
  errors::Status UpdateSchedules(const ::edgelink::DeviceIdentity& d) override {
    return mec_->UpdateSchedules({d.ID, d.SerialNumber}, Token());
  }
  // First starts queued or under way (tests).
  std::size_t PendingFirstStarts() const;

 private:
  enum class First { kQueued, kRunning };
  void startNewDevice(const types::Device& d);
  void firstStart(const types::Device& d);
  // The event of a device whose first start is queued or under way: true when it took the
  // queued start's place (the device is not started).
  bool settleFirstStart(const std::string& id, std::stop_token stop);
  void onChange(const eventsource::Event& e, std::stop_token stop);
  void updateIfChanged(const types::Device& before, const types::Device& after);
  std::stop_token Token() const;

  std::shared_ptr<metadataCollector> mec_;
  std::shared_ptr<deviceGetter> dg_;
  StartOptions options_;
  std::mutex lock_;  // Start and Stop
  bool started_ = false;
  std::stop_source routineStop_;   // ends a wait of onChange at Stop
  eventsource::Follower routine_;  // the device changes
  std::unique_ptr<utils::WorkerPool> firstStarts_;
  mutable std::mutex firstMu_;
  std::condition_variable_any firstCv_;
  std::map<std::string, First> first_;
  // Ends every schedule fetch the adapter runs (first starts, changes, reloads) at Stop.
  mutable std::mutex stopMu_;
  std::stop_source stop_;
};

std::shared_ptr<Handler> NewHandler(std::shared_ptr<metadataCollector> mec,
                                    std::shared_ptr<deviceGetter> dg, StartOptions options = {});

// The metadata-event service's base URL of a cloud environment: "dev", "stage", any other
// (also "prod"). Settings TARN_SC_METADATA_EVENTS_URL_DEV, _STAGE, _PROD.
std::string BaseURLFor(const std::string& cloudEnv, const utils::SettingLookup& lookup);

// The site JWT signer's tokens, each reused for a while (they are valid 300 s): one RSA
// signature per event would bound the events a site can send. TARN_SC_METADATA_TOKEN_REUSE
// (60 s, at most 240 s so that a reused token has a minute left).
inline constexpr std::chrono::milliseconds kMaxTokenReuse = std::chrono::seconds(240);
class cachingSigner final : public metadata::Signer {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  cachingSigner(
      std::shared_ptr<metadata::Signer> inner, std::chrono::milliseconds reuse,
      Clock now = [] { return std::chrono::steady_clock::now(); });
  errors::Result<std::string> GenerateSignedToken(const std::string& siteID,
                                                  const std::string& orgID) override;

 private:
  std::shared_ptr<metadata::Signer> inner_;
  std::chrono::milliseconds reuse_;
  Clock now_;
  std::mutex mu_;
  std::string token_, siteID_, orgID_;
  std::chrono::steady_clock::time_point made_;
};

// The site's cloud key (PEM).
using signinKeyGetter = std::function<errors::Result<std::string>()>;

// The collector with the site's identity, a PS512 site JWT over the cloud key and the service
// of the environment; the key getter's error unchanged when there is no key.
errors::Result<std::shared_ptr<metadataCollector>> NewMetadataCollector(
    const signinKeyGetter& keys, const std::string& cloudEnv, const std::string& orgID,
    const std::string& siteID, std::shared_ptr<metadata::Doer> doer,
    const utils::SettingLookup& lookup = [](const char* n) { return utils::Getenv(n); });

}  // namespace metadataevents

namespace devices {
class Handler;
}

namespace metadataevents {

// The device inventory as the device source.
std::shared_ptr<deviceGetter> DevicesOf(std::shared_ptr<devices::Handler> inventory);

}  // namespace metadataevents
