// Self-update from the cloud's software store.
//
// At start-up, UpdateIfAvailable asks the store for the newest version of the release track,
// downloads its signed bundle, verifies and unpacks it, and restarts into the new executable.
// While running, a timer of the scheduler (Start) checks again every 5 to 124 minutes; it restarts
// only once a verified newer executable is in place, so a bundle that keeps failing to
// download or verify never makes the process restart over and over.
//
// The running executable is never touched unless a verified bundle was unpacked and made
// executable. Thread-safety: UpdateIfAvailable runs before other components; UpdateTrack is
// called before Start; the timer's runs are the only other user.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "base/utils/scheduler.h"
#include "config/config.h"
#include "config/semver.h"
#include "httpclient/client.h"
#include "provisioning/track/track.h"

namespace autoupdate {

// Verification keys of the bundles: one for the nightly track, one for every other track.
extern const std::string_view kNightlyBundleKey;
extern const std::string_view kReleaseBundleKey;

inline constexpr std::string_view kDefaultStoreBaseURL =
    "https://store.tarncloud.example/diduZazidozodeS3/";
inline constexpr std::string_view kManifestFileName = "diduzazidozode-manifest.json";

// Sends one request with the update client (30 s for the whole exchange, the proxy of the
// proxy handler).
using HttpDo = std::function<errors::Result<http::client::Response>(const http::client::Request&)>;

struct Settings {
  std::string store_base_url{kDefaultStoreBaseURL};  // ends in "diduZazidozodeS3/"
  std::string nightly_key_pem{kNightlyBundleKey};
  std::string release_key_pem{kReleaseBundleKey};
  // Restarts into the new executable ("" = the same); default restart::MustRestartService.
  std::function<void(const std::string& new_executable)> restart;
};

// "diduzazidozode_linux_<arch>" for the processor this program was built for.
std::string binaryFileName();

class Handler {
 public:
  // manifest: the running program's (Version and SemVersion).
  static std::shared_ptr<Handler> New(HttpDo client, config::Manifest manifest, track::Track track,
                                      Settings settings = {});
  ~Handler();

  void UpdateTrack(track::Track t);
  // Removes unpack directories ("update...") left beside the executable.
  void Cleanup();
  // Checks, downloads and installs; does not return when it installs.
  errors::Status UpdateIfAvailable();
  // Starts the periodic check on the scheduler's timers; the first comes 5 to 124 minutes on.
  void Start(utils::Scheduler& scheduler);
  // Stops the periodic check, waiting for one that runs.
  void Stop();

  // Building blocks, exposed for tests.
  std::optional<config::SemVersion> isUpdateAvailable(const std::string& track_name,
                                                      const std::string& experimental_name);
  errors::Result<std::string> retrieveNewVersion(const config::SemVersion& remote);
  errors::Result<config::SemVersion> getRemoteVersion(const std::string& manifest_url);
  errors::Result<std::string> downloadAndExtractBundle(const std::string& bundle_url);
  errors::Result<std::string> httpGet(const std::string& url);
  std::string ManifestURL(const track::Track& t) const;
  std::string BundleURL(const track::Track& t, const config::SemVersion& remote) const;
  // One periodic check: true when it restarted (only with a verified new executable).
  bool CheckOnce();
  // A run of the timer: a check, then the wait before the next one; none once it restarted.
  utils::Scheduler::Next PeriodicCheck();

  Handler(HttpDo client, config::Manifest manifest, track::Track track, Settings settings);

 private:
  track::Track Track() const;

  HttpDo http_client_;
  config::Manifest manifest_;
  mutable std::mutex mu_;  // guards track_
  track::Track track_;
  Settings settings_;
  utils::Periodic routine_;  // last: stopped before the members its runs use
};

// Sets the file's permission bits to 0700. Anything but a regular file (a symlink, a
// directory) is refused: its target is never changed and it is never used as the executable.
errors::Status makeExecutable(const std::string& path);

// A random whole number of minutes from 5 to 124.
std::chrono::minutes randomSleepTime();

}  // namespace autoupdate
