/*
 * Looks for a newer release in the store, downloads it and restarts into it. A check reads the
 * manifest of the current track, compares versions, fetches the bundle into a directory beside the
 * executable, verifies its signature, unpacks it, and makes the binary executable and durable
 * before settings_.restart gets the path. The scheduled routine enters through CheckOnce, and a
 * direct request through UpdateIfAvailable. A failure before the restart ends that attempt with
 * the running executable untouched. The track may change while the routine runs, so it is kept
 * under mu_.
 */
#include "autoupdate/autoupdate.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include "autoupdate/versions.h"
#include "base/log/log.h"
#include "base/text/text.h"
#include "base/utils/utils.h"
#include "pkg/bundle/bundle.h"
#include "pkg/systemenv/systemenv.h"
#include "restart/restart.h"

namespace autoupdate {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSignedByUs = "the downloaded binary has not been signed by us";

// UpdateIfAvailable does nothing for a track name outside these five.
bool ProductionTrack(const std::string& name) {
  return name == track::kNightly || name == track::kAlpha || name == track::kBeta ||
         name == track::kStable || name == track::kExperimental;
}

// A new directory beside the executable: prefix followed by random characters.
errors::Result<std::string> MakeTempDir(const std::string& dir, std::string_view prefix) {
  // mkdtemp overwrites the six X characters in place, so tmpl must be a writable string of our own
  // and holds the real path afterwards.
  std::string tmpl = dir + "/" + std::string(prefix) + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return errors::Failf("mkdir {}: {}", tmpl, std::strerror(errno));
  }
  return tmpl;
}

}  // namespace

// Names both the .upd file in the store and the executable inside the unpacked bundle, so a change
// here affects the download and the lookup after extraction.
std::string binaryFileName() {
  return fmt::format("{}{}_{}_{}{}", "diduzazidozode", "", "linux", systemenv::BuildArchitecture(),
                     "");
}

// Both bounds are included, so a delay runs from 5 to 124 minutes, which keeps installations from
// asking the store in step. The generator is shared by all callers and is not thread-safe, hence
// the lock.
std::chrono::minutes randomSleepTime() {
  static std::mutex mu;
  static std::mt19937 rng{std::random_device{}()};
  std::lock_guard l(mu);
  return std::chrono::minutes(std::uniform_int_distribution<int>(5, 124)(rng));
}

errors::Status makeExecutable(const std::string& path) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link fails the regular-file test below instead of
  // having its target's mode changed.
  if (::lstat(path.c_str(), &st) != 0) {
    return errors::Failf("chmod {}: {}", path, std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) return errors::Failf("chmod {}: not a regular file", path);
  if (::chmod(path.c_str(), 0700) != 0) {
    return errors::Failf("chmod {}: {}", path, std::strerror(errno));
  }
  return errors::Ok();
}

Handler::Handler(HttpDo client, config::Manifest manifest, track::Track track, Settings settings)
    : http_client_(std::move(client)),
      manifest_(std::move(manifest)),
      track_(std::move(track)),
      settings_(std::move(settings)) {
  // The check methods call settings_.restart without testing it, so it must be set from here on.
  if (!settings_.restart) {
    settings_.restart = [](const std::string& exe) { restart::MustRestartService(exe); };
  }
}

std::shared_ptr<Handler> Handler::New(HttpDo client, config::Manifest manifest, track::Track track,
                                      Settings settings) {
  return std::make_shared<Handler>(std::move(client), std::move(manifest), std::move(track),
                                   std::move(settings));
}

// The routine holds a plain this pointer, so it has to be stopped before the members go.
Handler::~Handler() { Stop(); }

void Handler::UpdateTrack(track::Track t) {
  std::lock_guard l(mu_);
  track_ = std::move(t);
}

track::Track Handler::Track() const {
  // Returns a copy made under the lock, so a caller's track does not change under it when
  // UpdateTrack runs.
  std::lock_guard l(mu_);
  return track_;
}

// Removes unpack directories left beside the executable. It must not run during a download,
// because it would also delete the directory that download is unpacking into. A directory that
// cannot be listed is skipped quietly, while an unknown executable path panics.
void Handler::Cleanup() {
  auto exe = systemenv::ExecutablePath();
  if (!exe) logging::Panicf("{}", exe.error().Message());
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(systemenv::Dir(*exe), ec)) {
    // rfind with position 0 matches only at the start, so this is a prefix test: "update1a2b3c"
    // passes and "myupdate" does not.
    if (entry.path().filename().string().rfind("update", 0) != 0) continue;
    std::error_code dir_ec;
    // Plain files and symbolic links with a matching name are kept.
    if (entry.is_directory(dir_ec) && !entry.is_symlink(dir_ec))
      fs::remove_all(entry.path(), dir_ec);
  }
}

// The path uses the local major version, so an installation with major version 2 asks under v2/
// followed by its track name. Experimental tracks have a tree of their own with no major version.
std::string Handler::ManifestURL(const track::Track& t) const {
  if (t.Experimental()) {
    return fmt::format("{}experimental/{}/{}", settings_.store_base_url, t.ExperimentalTrack(),
                       kManifestFileName);
  }
  return fmt::format("{}v{}/{}/{}", settings_.store_base_url, manifest_.SemVersion.Major, t.name(),
                     kManifestFileName);
}

// Here the major version is the remote one. If remote.String() gives 2.4.1, a nightly comes from
// v2/nightly/2.4.1/ and a beta or stable release from v2/2.4.1/, so those two share one directory
// whatever the track name.
std::string Handler::BundleURL(const track::Track& t, const config::SemVersion& remote) const {
  std::string dir;
  if (t.Nightly()) {
    dir = fmt::format("{}v{}/nightly/{}/", settings_.store_base_url, remote.Major, remote.String());
  } else if (t.Experimental()) {
    dir = fmt::format("{}experimental/{}/{}/", settings_.store_base_url, t.ExperimentalTrack(),
                      remote.String());
  } else {
    dir = fmt::format("{}v{}/{}/", settings_.store_base_url, remote.Major, remote.String());
  }
  return dir + binaryFileName() + ".upd";
}

errors::Status Handler::UpdateIfAvailable() {
  track::Track t = Track();
  if (!ProductionTrack(t.name())) {
    logging::Debugf("The track is not a production track and can't be auto updated {}", t.String());
    return errors::Ok();
  }
  logging::Infof("Checking for an update on track {}", t.String());
  auto remote = isUpdateAvailable(t.name(), t.ExperimentalTrack());
  // An unreachable manifest ends here too and still returns Ok; an error is returned only once a
  // newer version was found and could not be fetched.
  if (!remote) return errors::Ok();
  auto path = retrieveNewVersion(*remote);
  if (!path) {
    logging::Warnf("{}, {}", fmt::format("Failed to download new version on track {}", t.String()),
                   path.error());
    return errors::Fail(path.error());
  }
  logging::Infof("Successfully downloaded updated binary, switching to new instance");
  settings_.restart(*path);
  return errors::Ok();
}

// An empty result means either no newer version or a failed lookup; the two differ only in the
// log.
std::optional<config::SemVersion> Handler::isUpdateAvailable(const std::string& track_name,
                                                             const std::string& experimental_name) {
  std::string url = ManifestURL(track::Track(track_name, experimental_name));
  auto remote = getRemoteVersion(url);
  if (!remote) {
    logging::Infof("Could not to get remote version, update is postponed, {}, {}", url,
                   remote.error());
    return std::nullopt;
  }
  std::string remote_text = remote->String();
  // Only a strictly newer remote counts, so an equal or older version in the store never causes a
  // reinstall or a downgrade.
  if (CompareVersions(manifest_.Version, remote_text) == kRemoteNewer) {
    logging::Infof("Update is available, local: {} < remote: {}", manifest_.Version, remote_text);
    return *remote;
  }
  logging::Infof("No available update, local: {} >= remote: {}", manifest_.Version, remote_text);
  return std::nullopt;
}

errors::Result<config::SemVersion> Handler::getRemoteVersion(const std::string& manifest_url) {
  auto body = httpGet(manifest_url);
  if (!body) {
    logging::Warnf("Failed to use httpGet: {}", body.error());
    return errors::Fail(body.error());
  }
  if (body->empty()) {
    logging::Warnf("Failed to get remote manifest");
    return errors::Failf("failed to get remote manifest from {}", manifest_url);
  }
  // The parser returns a manifest along with a possible error, so what it read can be logged
  // before the error is acted on.
  auto [manifest, err] = config::ParseManifestData(*body);
  if (err) logging::Warnf("Failed to parse manifest {}, {}", *body, *err);
  logging::Infof("Remote version: {} ({}) gqlVersion {} at {}", manifest.Version,
                 manifest.BuildTime.String(), manifest.GQLVersion, manifest_url);
  // An unreadable manifest postpones the update, whatever the parser made of it.
  if (err) return errors::Fail(*err);
  // A manifest that parses may still hold an unusable version text; that failure goes to the
  // caller in the same way.
  return config::SemVersion::Parse(manifest.Version);
}

// On success the unpack directory stays and the caller gets the path of the binary in it; once
// unpacking has succeeded, each later failure removes the directory through discard.
errors::Result<std::string> Handler::retrieveNewVersion(const config::SemVersion& remote) {
  std::string url = BundleURL(Track(), remote);
  auto path = downloadAndExtractBundle(url);
  if (!path) {
    logging::Warnf("Failed to download remote binary {}, update is postponed: {}", url,
                   path.error());
    return errors::Fail(path.error());
  }
  logging::Infof("Downloaded {}", *path);
  // The binary lies directly in the unpack directory, so its parent is the whole directory to
  // remove.
  const std::string unpack_dir = fs::path(*path).parent_path().string();
  // Nothing will use this unpack directory; do not let failed checks pile them up.
  auto discard = [&](const errors::Error& e) -> errors::Result<std::string> {
    std::error_code ec;
    fs::remove_all(unpack_dir, ec);
    return errors::Fail(e);
  };
  if (auto st = makeExecutable(*path); !st) {
    logging::Warnf("Failed to make {} binary executable, {}", *path, st.error());
    return discard(st.error());
  }
  logging::Infof("Made {} executable (0x700)", *path);
  // The restart renames it over the running executable: a power cut after that must not
  // leave an empty or partial file in its place.
  for (const std::string& p : {*path, unpack_dir}) {
    // The file comes first and then the directory that holds its entry; both must succeed before a
    // restart may use the path.
    if (auto st = utils::SyncPath(p); !st) {
      logging::Warnf("Failed to sync {}, {}", p, st.error());
      return discard(st.error());
    }
  }
  return path;
}

errors::Result<std::string> Handler::downloadAndExtractBundle(const std::string& bundle_url) {
  auto exe = systemenv::ExecutablePath();
  if (!exe) return errors::Fail(exe.error());
  // Both temporary directories are made here because the restart renames the new binary over the
  // old one, and a rename cannot cross file systems.
  std::string dir = systemenv::Dir(*exe);
  auto download_dir = MakeTempDir(dir, "bundle");
  if (!download_dir) return errors::Fail(download_dir.error());
  // Removes the download directory on every return from here on, success included, since only the
  // unpacked copy is needed later.
  struct RemoveAll {
    std::string p;
    ~RemoveAll() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } remove_download{*download_dir};

  logging::Infof("Downloading bundle from {}", bundle_url);
  auto body = httpGet(bundle_url);
  if (!body) return errors::Fail(body.error());
  std::string bundle_path = *download_dir + "/bundle";
  if (auto st = utils::WriteFile(bundle_path, *body, 0644); !st) return errors::Fail(st.error());
  // clear alone would keep the capacity; shrink_to_fit asks for the bundle's memory back before
  // verification and unpacking begin.
  body->clear();
  body->shrink_to_fit();

  // Verified and unpacked from the same open file.
  auto b = bundle::Bundle::Open(bundle_path);
  if (!b) return errors::Fail(b.error());
  // Nightly builds are checked against their own key, and all other tracks, experimental ones
  // included, against the release key.
  const std::string& key =
      Track().Nightly() ? settings_.nightly_key_pem : settings_.release_key_pem;
  // Must come before Extract, so that nothing from a bundle with a bad signature is unpacked. A
  // signature mismatch gets the fixed message, while other errors, such as a failed read, are
  // passed on as they are.
  if (auto st = b->Verify(key); !st) {
    if (!st.error().Is(bundle::ErrVerification)) return errors::Fail(st.error());
    logging::Errorf("{}", kSignedByUs);
    return errors::Fail(std::string(kSignedByUs));
  }
  auto unpack_dir = MakeTempDir(dir, "update");
  if (!unpack_dir) {
    return errors::Failf("could not create temporary directory extracting bundle: {}",
                         unpack_dir.error());
  }
  // A failed extraction may leave some files behind, so the directory is removed before returning.
  if (auto st = b->Extract(*unpack_dir, ""); !st) {
    std::error_code ec;
    fs::remove_all(*unpack_dir, ec);
    return errors::Failf("could not extract binary from downloaded bundle: {}", st.error());
  }
  // The path is only composed here; if the bundle lacks this file, lstat in makeExecutable fails
  // and the update is dropped.
  std::string path = *unpack_dir + "/" + binaryFileName();
  logging::Infof("Downloaded bundle from {}. Extracted executable to {}", bundle_url, path);
  return path;
}

errors::Result<std::string> Handler::httpGet(const std::string& url) {
  logging::Debugf("HTTP GET {} ...", text::Quote(url));
  // A malformed or relative URL is refused before the client is called.
  if (auto u = boost::urls::parse_absolute_uri(url); !u) {
    auto err = errors::Error(fmt::format("parse {}: {}", text::Quote(url), u.error().message()));
    logging::Warnf("Could not build request: {}", err);
    return errors::Fail(err);
  }
  http::client::Request req;
  req.method = "GET";
  req.url = url;
  // Asks caches on the way to check with the store first, since an old manifest would hide a new
  // release.
  req.header.Set("Cache-Control", "no-cache");
  auto resp = http_client_(req);
  if (!resp) {
    logging::Infof("Could not reach {}, {}", url, resp.error());
    return errors::Fail(resp.error());
  }
  // Any other status is an error, even another 2xx, so an error page is never taken for a manifest
  // or a bundle.
  if (resp->status_code != 200) {
    return errors::Failf("invalid status code received from {}: {}", url, resp->status_code);
  }
  // Moved out, so a large bundle is not copied.
  return std::move(resp->body);
}

// Returns true only after settings_.restart was called; no update and a failed download both give
// false.
bool Handler::CheckOnce() {
  track::Track t = Track();
  auto remote = isUpdateAvailable(t.name(), t.ExperimentalTrack());
  if (!remote) return false;
  // Restart only into a verified newer executable; a failure waits for the next check.
  auto path = retrieveNewVersion(*remote);
  if (!path) return false;
  logging::Infof("Successfully downloaded updated binary, switching to new instance");
  settings_.restart(*path);
  return true;
}

// Draws a new delay after each check that did not restart; after a restart there is no next time
// to give.
utils::Scheduler::Next Handler::PeriodicCheck() {
  if (CheckOnce()) return std::nullopt;
  return randomSleepTime();
}

void Handler::Start(utils::Scheduler& scheduler) {
  logging::Infof("Starting auto update routine");
  // The first check also waits a random 5 to 124 minutes instead of running at start-up.
  routine_ =
      scheduler.Start(randomSleepTime(), [this](std::stop_token) { return PeriodicCheck(); });
}

void Handler::Stop() { routine_.Stop(); }

}  // namespace autoupdate
