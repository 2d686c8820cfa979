/*
 * Fetches software files over https and hands them out as open descriptors whose contents match
 * the SHA-256 asked for, reusing a copy on disk while it still matches. Both getters meet in
 * getBinary, which chooses between the cache folder and downloadPrivate; either way getFromPubAPI
 * does the transfer and CheckFile decides. cacheMutex_ guards the cache switch and the map of name
 * locks, while a lock per "kind/hash" spans lookup and download. The constructor makes no folders,
 * so CreateCacheFolders comes first; where they don't exist, getBinary falls back to private
 * files.
 */
#include "devicesoftwaredeployer/devicesoftwarestorage/devicesoftwarestorage.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/log/log.h"
#include "base/utils/utils.h"

namespace devicesoftwarestorage {
namespace {

const errors::Sentinel errNotDownloaded{"answer not downloaded"};
// Marks trouble with the local disk: for this error getBinary tries a private file, for others it
// gives up.
const errors::Sentinel errStoreFailed{"failed to write the cache file"};

std::string Lower(std::string s) {
  // The unsigned char parameter matters: tolower is undefined for negative values other than EOF,
  // which a plain char can hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool IsHTTPS(const std::string& url) { return Lower(url.substr(0, 8)) == "https://"; }

// The authority ("host:port") of an https URL, lowercased.
std::string Origin(const std::string& url) {
  std::string rest = url.substr(8);
  return Lower(rest.substr(0, rest.find_first_of("/?#")));
}

// The URL without its query and fragment, which can carry credentials.
std::string ForMessages(const std::string& url) { return url.substr(0, url.find_first_of("?#")); }

// Location resolved against the URL it answered.
std::string Resolve(const std::string& base, const std::string& location) {
  if (location.rfind("//", 0) == 0) return base.substr(0, base.find(':') + 1) + location;
  auto colon = location.find(':');
  // A colon before any of "/?#" ends a scheme, so the location is absolute; in "a/b:c" the slash
  // comes first and it stays relative.
  if (colon != std::string::npos && location.find_first_of("/?#") > colon) return location;
  std::string scheme_auth = base.substr(0, 8) + base.substr(8, base.substr(8).find_first_of("/?#"));
  if (!location.empty() && location[0] == '/') return scheme_auth + location;
  std::string path = ForMessages(base).substr(scheme_auth.size());
  return scheme_auth + path.substr(0, path.rfind('/') + 1) + location;
}

errors::Result<std::shared_ptr<File>> UnnamedFile(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // File systems or kernels without O_TMPFILE answer with these errors. The named file made
  // instead is unlinked at once, and its data lives on through the open descriptor.
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    std::string tmpl = (dir / "tmp-XXXXXX").string();
    fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(tmpl.c_str());
  }
  if (fd < 0)
    return errors::Failf("failed to create a file in {}: {}", dir.string(), std::strerror(errno));
  return std::make_shared<File>(fd, (dir / "(unnamed)").string());
}

errors::Status MakeFolder(const std::filesystem::path& p) {
  if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST)
    return errors::Failf("mkdir {}: {}", p.string(), std::strerror(errno));
  struct stat st {};
  // mkdir also accepts whatever already had the name. lstat does not follow links, so a symbolic
  // link in the folder's place is refused.
  if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return errors::Failf("mkdir {}: not a directory", p.string());
  if ((st.st_mode & 0777) != 0700 && ::chmod(p.c_str(), 0700) != 0)
    return errors::Failf("chmod {}: {}", p.string(), std::strerror(errno));
  return errors::Ok();
}

}  // namespace

DownloadLimits DownloadLimits::FromEnv() {
  DownloadLimits l;
  l.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
      utils::MustEnvVarTime("TARN_SC_SOFTWARE_DOWNLOAD_TIMEOUT", l.timeout));
  l.maxBytes = utils::MustEnvVarInt("TARN_SC_SOFTWARE_MAX_BYTES", l.maxBytes, 1);
  l.maxRedirects =
      static_cast<int>(utils::MustEnvVarInt("TARN_SC_SOFTWARE_MAX_REDIRECTS", l.maxRedirects, 0));
  return l;
}

std::filesystem::path GetCacheRootPath(const std::string& suffix) {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) logging::Panicf("Could not get current working directory: {}", ec.message());
  return cwd / ("device_deploy_cache" + suffix);
}

// CalculateHash reads exactly the given size from the current position, hence the size and the
// rewind before it. An empty file hashes to "" and so fails against a 64-digit name.
errors::Status CheckFile(File& f, const std::string& name) {
  auto size = f.Size();
  if (!size) return errors::Fail(size.error());
  if (auto r = f.Rewind(); !r) return r;
  auto got = CalculateHash(f, *size);
  if (!got) return errors::Fail(got.error());
  if (auto r = f.Rewind(); !r) return r;
  if (*got != name)
    return errors::Failf("stored hash and cached file's hash differ: File: {} Stored: {}", *got,
                         name);
  return errors::Ok();
}

Handler::Handler(Options options) : options_(std::move(options)) {
  root_ = options_.root.empty() ? GetCacheRootPath(options_.cacheSuffix) : options_.root;
  if (options_.privateDir.empty()) options_.privateDir = std::filesystem::temp_directory_path();
}

bool Handler::CacheIsEnabled() const {
  std::lock_guard l(cacheMutex_);
  return useFileCache_;
}

// There is no way back on. A getBinary call already past its own check goes on using the cache.
void Handler::DisableCache() {
  std::lock_guard l(cacheMutex_);
  useFileCache_ = false;
}

errors::Status Handler::CreateCacheFolders() {
  // The root comes first because mkdir does not create parents.
  for (const auto& p : {root_, root_ / kFirmware, root_ / kApplications})
    if (auto r = MakeFolder(p); !r) return r;
  return errors::Ok();
}

errors::Result<std::shared_ptr<File>> Handler::CreateScratchFile(const std::string& kind) const {
  return UnnamedFile(CacheIsEnabled() ? KindFolder(kind) : options_.privateDir);
}

// cacheMutex_ is released before the wait for the name's mutex; held across it, one long download
// would stall the other names too. The mutexes belong to the Handler, which must therefore outlive
// the locks it gives out. They are not recursive: a thread still holding a name's lock must not
// ask for that name again.
std::unique_lock<std::mutex> Handler::lockFile(const std::string& name) {
  std::mutex* m;
  {
    std::lock_guard l(cacheMutex_);
    auto& slot = fileMutexes_[name];
    if (!slot) slot = std::make_unique<std::mutex>();
    m = slot.get();  // never removed, so it outlives every lock taken on it
  }
  return std::unique_lock<std::mutex>(*m);
}

errors::Result<Binary> Handler::GetFirmwareBinary(const std::string& url, const std::string& key,
                                                  const std::string& hash) {
  return getBinary(kFirmware, url, key, hash);
}

errors::Result<Binary> Handler::GetApplicationBinary(const std::string& url, const std::string& key,
                                                     const std::string& hash) {
  return getBinary(kApplications, url, key, hash);
}

errors::Result<Binary> Handler::getBinary(const std::string& kind, const std::string& url,
                                          const std::string& key, const std::string& hash) {
  // The hash names a file: anything but its one form could leave the folder.
  if (!IsValidHash(hash))
    return errors::Failf("invalid software hash {:?}: want 64 lowercase hexadecimal digits", hash);
  if (!CacheIsEnabled()) {
    auto f = downloadPrivate(url, key, hash);
    if (!f) return errors::Fail(f.error());
    return Binary{std::move(*f), {}};
  }
  // Taken before the cache is looked at, so a caller who waited here finds the file the previous
  // holder stored.
  Binary b{nullptr, lockFile(kind + "/" + hash)};
  const auto path = KindFolder(kind) / hash;
  // A missing, linked or mismatching entry is no error: control falls through to the download,
  // whose rename replaces a stale file.
  if (int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); fd >= 0) {
    auto f = std::make_shared<File>(fd, path.string());
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && CheckFile(*f, hash)) {
      b.file = std::move(f);
      return b;
    }
  }
  // Written under a name no caller asks for; it gets its own name only once it matches.
  std::string tmpl = (KindFolder(kind) / (hash + ".part-XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    logging::Warnf("Failed to store file {:?}: {}", hash, std::strerror(errno));
    // A private file has no shared name, so the lock is let go before the download and other
    // callers need not wait for it.
    b.lock = {};
    auto f = downloadPrivate(url, key, hash);
    if (!f) return errors::Fail(f.error());
    return Binary{std::move(*f), {}};
  }
  auto f = std::make_shared<File>(fd, path.string());
  bool stored = false;
  auto done = [&] {
    if (!stored) ::unlink(tmpl.c_str());
  };
  auto got = getFromPubAPI(url, key, *f);
  if (!got) {
    done();
    // A bad status, an oversized body or a timeout ends the call; a failed write leads to a
    // second, private download. That one gets a fresh deadline, so a 30 minute timeout can add up
    // to 60.
    if (!got.error().Is(errStoreFailed)) return errors::Fail(got.error());
    logging::Warnf("Failed to store file {:?}: {}", hash, got.error());
    b.lock = {};
    auto p = downloadPrivate(url, key, hash);
    if (!p) return errors::Fail(p.error());
    return Binary{std::move(*p), {}};
  }
  if (auto r = CheckFile(*f, hash); !r) {
    done();
    return errors::Fail(r.error());
  }
  // rename sets the name in one step, so a partly written file does not show under it. If it
  // fails, the checked descriptor is still readable and is returned; the next call downloads
  // again.
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    done();
    logging::Warnf("Failed to store file {:?}: {}", hash, std::strerror(errno));
  } else {
    stored = true;
  }
  b.file = std::move(f);
  return b;
}

errors::Result<std::shared_ptr<File>> Handler::downloadPrivate(const std::string& url,
                                                               const std::string& key,
                                                               const std::string& hash) const {
  auto f = UnnamedFile(options_.privateDir);
  if (!f) return errors::Fail(f.error());
  if (auto r = getFromPubAPI(url, key, **f); !r) return errors::Fail(r.error());
  if (auto r = CheckFile(**f, hash); !r) return errors::Fail(r.error());
  return f;
}

errors::Status Handler::getFromPubAPI(const std::string& first, const std::string& key,
                                      File& out) const {
  // One deadline for the whole chain: if the first hop uses 2 of 30 minutes, the next request gets
  // 28.
  const auto deadline = std::chrono::steady_clock::now() + options_.limits.timeout;
  // Compared as text, so "h" and "h:443" count as different hosts and the key is withheld.
  const std::string origin = IsHTTPS(first) ? Origin(first) : "";
  std::string url = first;
  // Hop 0 is the first request. With maxRedirects 10, hops 0 to 10 may be sent, and hop 11 fails
  // before connecting.
  for (int hop = 0;; ++hop) {
    if (!IsHTTPS(url))
      return errors::Failf("failed to do request: refusing a download from {:?}: not https",
                           ForMessages(url));
    if (hop > options_.limits.maxRedirects)
      return errors::Failf("failed to do request: stopped after {} redirects",
                           options_.limits.maxRedirects);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0))
      return errors::Failf("failed to do request: Get {:?}: timeout", ForMessages(url));
    http::client::Request req;
    req.method = "GET";
    req.url = url;
    req.stop = options_.stop;
    req.timeout = left;
    // The key is the first host's; a redirect elsewhere must not learn it.
    if (!key.empty() && Origin(url) == origin)
      req.header.Set("Authorization", fmt::format("Bearer {}", key));
    int status = 0;
    std::string statusText, location;
    int64_t written = 0;
    // Kept beside the client's result so that getBinary can recognise errStoreFailed whatever the
    // client makes of a failing sink.
    std::optional<errors::Error> storeError;
    http::client::Sink sink;
    sink.headers = [&](const http::client::Response& r) -> errors::Status {
      status = r.status_code;
      statusText = r.status;
      location = r.header.Get("Location");
      // Turns down the body of any other answer; the loop then goes by the captured status and
      // location, not by this error.
      if (status != 200) return errors::Fail(errNotDownloaded);
      if (auto r2 = out.Rewind(); !r2) return r2;
      // CheckFile hashes the whole file, so bytes left over from before would spoil the match.
      if (::ftruncate(out.fd(), 0) != 0) {
        storeError = errors::Error::Of(errStoreFailed, std::strerror(errno));
        return errors::Fail(*storeError);
      }
      written = 0;
      return errors::Ok();
    };
    sink.data = [&](std::string_view d) -> errors::Status {
      written += static_cast<int64_t>(d.size());
      // Checked before writing: a body of exactly maxBytes passes and one byte more fails, without
      // counting as a store failure.
      if (written > options_.limits.maxBytes)
        return errors::Failf("download larger than {} bytes", options_.limits.maxBytes);
      while (!d.empty()) {
        ssize_t n = ::write(out.fd(), d.data(), d.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          storeError = errors::Error::Of(errStoreFailed, std::strerror(errno));
          return errors::Fail(*storeError);
        }
        d.remove_prefix(static_cast<size_t>(n));
      }
      return errors::Ok();
    };
    auto resp = options_.httpClient(req, sink);
    // Tested first, because the status is 200 by then and the checks below would report a failed
    // request instead.
    if (storeError) return errors::Fail(*storeError);
    if (status == 200 && resp) return out.Rewind();
    if (status == 0 || (status == 200 && !resp))
      return errors::Wrap(resp ? errors::Error("no answer") : resp.error(), "failed to do request");
    bool redirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    // The next pass repeats the https, hop and time checks on the new address. A redirect without
    // a Location ends as a status error.
    if (redirect && !location.empty()) {
      url = Resolve(url, location);
      continue;
    }
    return errors::Fail(statusText.empty() ? fmt::format("{}", status) : statusText);
  }
}

errors::Status Handler::DeleteFirmwareCacheFile(const std::string& hash) {
  if (!IsValidHash(hash)) return errors::Failf("invalid software hash {:?}", hash);
  // Waits while a caller keeps the lock of this cached file. A file that is already gone makes the
  // call fail.
  auto lock = lockFile(std::string(kFirmware) + "/" + hash);
  const auto path = KindFolder(kFirmware) / hash;
  if (::unlink(path.c_str()) != 0)
    return errors::Failf("failed to remove {:?} : {}", path.string(), std::strerror(errno));
  logging::Infof("Removed {:?} from cache", hash);
  return errors::Ok();
}

int Handler::PurgeFirmwareCache(const std::set<std::string>& keep) {
  return purgeCachedFiles(keep, kFirmware);
}
int Handler::PurgeApplicationCache(const std::set<std::string>& keep) {
  return purgeCachedFiles(keep, kApplications);
}

int Handler::purgeCachedFiles(const std::set<std::string>& keep, const std::string& kind) {
  std::lock_guard l(cacheMutex_);
  const auto folder = KindFolder(kind);
  std::error_code ec;
  std::vector<std::string> names;
  // Names are gathered before anything is deleted, so removals cannot disturb the iteration. If
  // listing fails, nothing is deleted.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) {
    logging::Warnf("purgeCachedFiles failed. Error when reading {} : {}", folder.string(),
                   ec.message());
    return 0;
  }
  std::sort(names.begin(), names.end());
  int count = 0;
  for (const auto& n : names) {
    // Names must match in full: keeping a hash does not keep a file named by that hash plus a
    // suffix.
    if (keep.count(n)) continue;
    const auto p = folder / n;
    if (::unlink(p.c_str()) != 0) {
      logging::Warnf("failed to remove {:?} : {}", p.string(), std::strerror(errno));
      // The first failure ends the purge; the count covers what was removed until then.
      break;
    }
    logging::Infof("Removed {:?} from cache", n);
    ++count;
  }
  return count;
}

}  // namespace devicesoftwarestorage
