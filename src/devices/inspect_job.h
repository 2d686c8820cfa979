// One inspection job: the pipeline that reads a device without credentials (reachability,
// HTTPS, model name, host name, default state) and then with them (default and stored
// credentials, the service account, parameters, leased accounts, users, the daily
// thumbnail), working on its own copy of the device record, which it saves at its end.
//
// The save writes only the fields whose values the job changed, so that what another writer
// stored meanwhile (credentials set through the API, say) is kept; the service account's new
// credentials are stored as soon as the device has accepted them.
//
// A job is used by one thread at a time; cancellation comes through its stop token. A step
// that waits for its retry returns from Resume with the pause, so that no thread waits through
// it (the jobs handler calls Resume again from a timer).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "base/errors/errors.h"
#include "devices/jobs.h"
#include "httpclient/client.h"
#include "pkg/zemra/zemra.h"
#include "types/device.h"

namespace devices {

inline const errors::Sentinel ErrUnexpected401{"unexpected 401 status code"};
inline const errors::Sentinel ErrServiceAccount401{
    "401 when checking if the service account works"};
inline const errors::Sentinel Err401Response{"401 response"};
inline const errors::Sentinel ErrUnsupportedCGI{"the device lacks this CGI - Unsupported"};

inline constexpr char kServiceAccount[] = "TarnDeviceMgmt";

// "ip:port", or "[ip]:port" for an address with a colon.
std::string HostPart(const std::string& ip, std::int64_t port);
// The value at the dotted path: the first non-object on the way, none when a part is missing
// or every part names an object.
const nlohmann::json* FetchJSONMapVal(const nlohmann::json& obj, const std::string& path);
// The parameter list's entries: name before the first "=", value after it, untrimmed; a later
// line replaces an earlier one; reading stops at a line longer than 64 KiB.
std::map<std::string, std::string> ParseParamList(std::string_view body);
// length characters drawn uniformly from a-z, A-Z, 0-9 by a cryptographic source.
std::string RandomString(std::size_t length);
// Same year, month and day, each read at its own offset.
bool DateEqual(const timeutil::Time& a, const timeutil::Time& b);
// A site device needs a thumbnail: none yet, or the local hour is 12 and the last one is not
// from today.
bool ShouldFetchSnapshot(const types::Device& d, const timeutil::Time& local_now);
// The presentation URL from the HTTPS status and ports.
void UpdatePresentationURI(types::Device& d);

class InspectJob {
 public:
  InspectJob(JobsHandler& parent, common::DiscoveredDevice device, bool discovered, bool forced)
      : parent_(parent), device_(std::move(device)), discovered_(discovered), forced_(forced) {}

  // The whole job, pausing on this thread; the save comes before it returns (removal is the
  // handler's).
  void Run(std::stop_token ctx);
  // Runs the job until it ends (none; the record is saved) or a step waits for its retry (the
  // pause: call Resume again after it, or at once on cancellation).
  std::optional<std::chrono::nanoseconds> Resume(std::stop_token ctx);

  // The steps, public for tests; each works on the working record.
  errors::Status CheckReachable(std::stop_token ctx);
  void CheckTLSWorking(std::stop_token ctx);
  void FetchModelNameAnonymously(std::stop_token ctx);
  errors::Status GetModelNameGetBrandCGI(std::stop_token ctx);
  errors::Status GetModelNameBasicDeviceInfo(std::stop_token ctx);
  void UpdateHostname();
  errors::Result<bool> DeviceInDefaultState(std::stop_token ctx);

  errors::Status SetHasDefaultCredentials(std::stop_token ctx);
  errors::Status CheckIfCurrentCredentialsWork(std::stop_token ctx);
  errors::Status AddServiceAccount(std::stop_token ctx);
  errors::Status UpdateDeviceParameters(std::stop_token ctx);
  errors::Status CheckLeasedAccounts(std::stop_token ctx);
  errors::Status RefreshDeviceUsersInfo(std::stop_token ctx);
  errors::Status RemoveServiceAccount(std::stop_token ctx);
  errors::Status UpdateThumbnail(std::stop_token ctx);

  // Calls step until it succeeds, at most retries + 1 times with a pause after each failure;
  // the last error, or none (also when cancelled).
  std::optional<errors::Error> Retry(std::stop_token ctx,
                                     const std::function<errors::Status()>& step);
  // One call of a retried step: true when the step is over (err: its last error, or none on
  // success or cancellation), false when it is to be called again after the pause.
  bool Attempt(std::stop_token ctx, const std::function<errors::Status()>& step,
               std::optional<errors::Error>& err);

  types::Device& Record() { return rec_; }
  void SetRecord(types::Device rec, std::optional<types::Device> stored) {
    rec_ = std::move(rec);
    stored_ = std::move(stored);
  }
  bool Aborted() const { return aborted_; }
  // Writes what the job changed; nothing for a record without a model name.
  void SaveDevice();

 private:
  enum class End { kCompleted, kAborted, kEarly };
  enum class Stage { kBegin, kPrelude, kDefaultState, kSteps };
  // False when the device is neither stored nor discovered.
  bool Begin();
  // From the current stage on: how it ended, or none while a step waits for its retry.
  std::optional<End> Pipeline(std::stop_token ctx);
  // The steps without credentials, up to the default-state check.
  std::optional<End> Prelude(std::stop_token ctx);
  errors::Status DefaultStateOnce(std::stop_token ctx, bool& result);
  void Progress(std::string_view text) const;
  End Abort(std::string_view reason);
  End Unreachable(std::string_view reason);

  // The device address for the users handler: base URL, record credentials, serial.
  zemra::Device Target() const;
  zemra::Device TargetWith(const std::string& url, const std::string& user,
                           const std::string& password) const;
  // Status of the authenticated credential test (the user-group listing).
  errors::Result<int> CredentialStatus(std::stop_token ctx, const std::string& user,
                                       const std::string& password);
  errors::Status DeleteExistingServiceAccount(std::stop_token ctx, const std::string& url,
                                              const std::string& user, const std::string& password);
  errors::Result<nlohmann::json> GetBasicDeviceInfo();
  errors::Result<std::map<std::string, std::string>> GetParamCGIMap(std::stop_token ctx);
  errors::Result<http::client::Response> Anonymous(http::client::Request req, std::stop_token ctx);

  JobsHandler& parent_;
  common::DiscoveredDevice device_;
  bool discovered_;
  bool forced_;
  bool aborted_ = false;
  types::Device rec_;
  std::optional<types::Device> stored_;  // as read when the job began
  std::unique_ptr<http::client::Client> client_;

  Stage stage_ = Stage::kBegin;
  std::size_t step_ = 0;  // in kSteps: the step to run next
  struct RetryState {
    std::int64_t calls = 0;  // of the current step
    int unauthorized = 0;
    std::optional<errors::Error> last;
    types::Device copy;  // the record when the step began, for the log lines
  } retry_;
};

}  // namespace devices
