// Warranty registration: registers the site's devices for extended warranty with the maker's
// cloud, on behalf of a user, and stores the warranty facts the cloud returns in each device
// record. Devices are registered when they are added to the site (RegisterDevices, called by
// the inventory) and, when a user attaches to the controller (the system log's user-attached
// entry), every site device whose stored warranty says it is not registered yet.
//
//   warranty::Handler w(store, dsd_base_url, site_id, org_id, site_version);
//   w.SetTLSPublisher(publisher);   // once the cloud publisher exists
//   w.Start();                      // the system-log observer
//
// The cloud may answer for part of the devices and say how long to wait before asking again;
// one exchange keeps asking for the rest, waiting the cloud's estimate after each request but
// at least 20 s (not after the first request, nor the first after a day's pause), a day after
// every eleventh request in a row, with at most Settings::maxRequests requests in all. The
// exchanges' lock is held only while a request is made and its answers are stored, never across the
// waits.
//
// Thread safety: every operation may be called from any thread. Registrations run on a bounded
// pool the handler owns (a site's devices are added one task each, so a thread per
// registration would be a thread per device); Stop (and the destructor) ends the observer and
// every exchange, waits included, and joins them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "base/utils/pool.h"
#include "devices/deps.h"
#include "eventsource/eventsource.h"
#include "types/device.h"

namespace warranty {

// One signed cloud request. URL may hold one "%s" for the cloud environment, which the
// publisher fills.
struct PublishData {
  std::string Data;
  std::string Digest;  // standard base64 of the SHA-512 of Data
  std::string URL;
  std::string HTTPRequestMethod;
  std::string ContentType;
  std::string ContentEncoding;
};

struct PublishResponse {
  int StatusCode = 0;
  std::string Body;  // the publisher bounds how much of it it reads
};

// The cloud's signed TLS publisher: adds the site's common headers, the digest header and the
// signature, and sends the request.
class TLSPublisher {
 public:
  virtual ~TLSPublisher() = default;
  virtual errors::Result<PublishResponse> PublishSignedRequestAndReturnBody(
      const PublishData& data) = 0;
};

// The warranty facts of one device as the cloud sends them.
struct Warranty {
  std::int64_t warrantyYears = 0;
  bool infoMissing = false;
  std::string startDate;
  std::string endDate;
};
struct ResponseDevice {
  std::string serial;
  Warranty warranty;
};
struct RegisterResponse {
  std::vector<ResponseDevice> devices;
  std::int64_t estimatedSecondsUntilRegistrationIsReady = 0;
};

// The request body: {"devices":[{"serial","model","firmware"}...],"hid","orgId","scVersion"}.
std::string MarshalRegisterBody(const std::vector<types::Device>& devices,
                                const std::string& user_id, const std::string& org_id,
                                const std::string& site_version);
errors::Result<RegisterResponse> DecodeRegisterResponse(const std::string& body);
// Standard base64 (with padding) of the SHA-512 of data.
std::string Digest(const std::string& data);
// The record stored for a device the cloud answered for.
types::Warranty ToDeviceWarranty(const Warranty& w);

// Waits for d; false when the stop came first. utils::Sleep by default.
using Sleeper = std::function<bool(std::stop_token, std::chrono::nanoseconds)>;

struct Settings {
  // Requests of one exchange in all (TARN_SC_WARRANTY_MAX_REQUESTS); the devices still
  // unanswered then stay unregistered until the next trigger.
  std::int64_t maxRequests = 33;
  // The longest wait the cloud's estimate may ask for (TARN_SC_WARRANTY_MAX_WAIT).
  std::chrono::nanoseconds maxWait = std::chrono::hours(24);
  // Registrations started and not yet ended (TARN_SC_WARRANTY_MAX_PENDING); a trigger beyond
  // it is logged and dropped.
  std::int64_t maxPending = 64;
  // Threads the registrations run on (TARN_SC_WARRANTY_WORKERS); the pending ones beyond
  // them wait for one.
  std::int64_t workers = 8;
  Sleeper sleep;  // empty: utils::Sleep
};
// The defaults, changed by the environment variables above; a value that does not parse ends
// the process.
Settings SettingsFromEnvironment();

class Handler : public devices::WarrantyRegistrar {
 public:
  // dsd_cloud_base_url ends in "/deviceSoftwareDeploy"; site_id is kept, not sent.
  Handler(eventsource::Handler& event_source, std::string dsd_cloud_base_url, std::string site_id,
          std::string organization_id, std::string site_version, Settings settings = {});
  ~Handler() override;
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Registers the devices in the background for the user (nothing for an empty user).
  void RegisterDevices(const std::vector<std::string>& device_ids,
                       const std::string& user_id) override;
  void SetTLSPublisher(std::shared_ptr<TLSPublisher> publisher);
  // Starts the system-log observer (once).
  void Start() { observeSystemLogEvents(); }
  void observeSystemLogEvents();
  // Ends the observer and every registration, and waits for them.
  void Stop();

  // One exchange for these devices, run on the caller's thread (the tasks run this).
  errors::Status registerDevicesRequest(std::stop_token stop, const std::string& user_id,
                                        std::vector<types::Device> devices);
  // Registers the site devices whose stored warranty says unregistered, on the caller's thread.
  void registerUnregisteredDevices(std::stop_token stop, const std::string& user_id);
  void registerDevices(std::stop_token stop, const std::vector<std::string>& device_ids,
                       const std::string& user_id);

 private:
  errors::Result<RegisterResponse> registerDevicesSingleRequest(
      const std::string& user_id, const std::vector<types::Device>& devices);
  void SpawnRegistration(std::size_t devices, std::function<void(std::stop_token)> fn);
  std::shared_ptr<TLSPublisher> Publisher();

  eventsource::Handler& eventSource_;
  std::string dsdCloudBaseURL_;
  std::string siteID_;
  std::string organizationID_;
  std::string siteVersion_;
  Settings settings_;
  std::mutex updateWarrantyLock_;

  std::mutex mu_;  // guards the publisher, the pending count and the started flag
  std::shared_ptr<TLSPublisher> tlsPublisher_;
  std::int64_t pending_ = 0;
  bool observing_ = false;

  std::stop_source stopSignal_;
  utils::WorkerPool tasks_;           // last: stopped before the members the tasks use
  eventsource::Follower logEntries_;  // submits to tasks_; stopped before it
};

}  // namespace warranty
