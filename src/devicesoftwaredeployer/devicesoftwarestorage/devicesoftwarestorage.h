// The software file store: firmware images and application packages fetched from the
// download addresses of the cloud's software information and kept in an on-disk cache, one
// file per software file named by its SHA-256 (the record's Hash).
//
// Nothing unchecked leaves the store: every file handed out has just been hashed through the
// very descriptor the caller reads, and matched its name. A download lands in a file first:
// in the cache (written under a temporary name, renamed once it matches), or, with the cache
// off or when storing fails, in a private unnamed file. Downloads go to https addresses only,
// also after a redirect; the download key goes only to the host first asked. Folders are made
// 0700, files 0600.
//
// Thread-safety: every operation may be called from any thread. Use of one file name is
// serialised by a lock per name, held from the cache check or download until the caller
// drops Binary::lock: devices that need one image fetch it one after the other.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>

#include "base/errors/errors.h"
#include "devicesoftwaredeployer/devicesoftwarestorage/file.h"
#include "httpclient/client.h"

namespace devicesoftwarestorage {

// One HTTP exchange whose answer body goes to the sink; it must verify certificates and must
// not follow redirects itself (the store checks every hop).
using HTTPClient = std::function<errors::Result<http::client::Response>(
    const http::client::Request&, const http::client::Sink&)>;

inline constexpr const char* kFirmware = "firmware";
inline constexpr const char* kApplications = "applications";

struct DownloadLimits {
  // TARN_SC_SOFTWARE_DOWNLOAD_TIMEOUT: one download, all redirects included.
  std::chrono::milliseconds timeout = std::chrono::minutes(30);
  // TARN_SC_SOFTWARE_MAX_BYTES: a longer file fails its download.
  int64_t maxBytes = int64_t{4} << 30;
  // TARN_SC_SOFTWARE_MAX_REDIRECTS.
  int maxRedirects = 10;

  // The defaults with the environment's values; a value that does not parse ends the process.
  static DownloadLimits FromEnv();
};

// A file ready to read from its first byte, and the lock of its name (empty when the file is
// a private download); drop the lock as soon as the file is no longer needed.
struct Binary {
  std::shared_ptr<File> file;
  std::unique_lock<std::mutex> lock;
};

class Handler {
 public:
  struct Options {
    HTTPClient httpClient;
    std::string cacheSuffix;           // appended to "device_deploy_cache"
    std::filesystem::path root;        // empty: the working directory's "device_deploy_cache"
    std::filesystem::path privateDir;  // private downloads; empty: the system's temp folder
    DownloadLimits limits;
    std::stop_token stop;  // ends downloads
  };
  explicit Handler(Options options);

  errors::Result<Binary> GetFirmwareBinary(const std::string& url, const std::string& key,
                                           const std::string& hash);
  errors::Result<Binary> GetApplicationBinary(const std::string& url, const std::string& key,
                                              const std::string& hash);
  // Deletes one firmware file under its lock.
  errors::Status DeleteFirmwareCacheFile(const std::string& hash);
  // Delete every entry of the kind folder whose name is not kept; the number deleted.
  int PurgeFirmwareCache(const std::set<std::string>& keep);
  int PurgeApplicationCache(const std::set<std::string>& keep);

  bool CacheIsEnabled() const;
  void DisableCache();
  // Both kind folders (and the root), mode 0700.
  errors::Status CreateCacheFolders();

  const std::filesystem::path& Root() const { return root_; }
  std::filesystem::path KindFolder(const std::string& kind) const { return root_ / kind; }
  // An unnamed file (gone once closed) in the kind folder, or in the private folder when the
  // cache is off; for scratch copies such as a decompressed image.
  errors::Result<std::shared_ptr<File>> CreateScratchFile(const std::string& kind) const;

 private:
  errors::Result<Binary> getBinary(const std::string& kind, const std::string& url,
                                   const std::string& key, const std::string& hash);
  std::unique_lock<std::mutex> lockFile(const std::string& name);
  int purgeCachedFiles(const std::set<std::string>& keep, const std::string& kind);
  errors::Status getFromPubAPI(const std::string& url, const std::string& key, File& out) const;
  errors::Result<std::shared_ptr<File>> downloadPrivate(const std::string& url,
                                                        const std::string& key,
                                                        const std::string& hash) const;

  Options options_;
  std::filesystem::path root_;
  mutable std::mutex cacheMutex_;  // fileMutexes_, and held during a purge
  std::map<std::string, std::unique_ptr<std::mutex>> fileMutexes_;
  bool useFileCache_ = true;  // guarded by cacheMutex_
};

// "<working directory>/device_deploy_cache<suffix>"; an unreadable working directory ends
// the process.
std::filesystem::path GetCacheRootPath(const std::string& suffix);

// The hash of the open file matched against name; the file is back at its start.
errors::Status CheckFile(File& f, const std::string& name);

}  // namespace devicesoftwarestorage
