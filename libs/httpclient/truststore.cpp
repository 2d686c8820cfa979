#include "httpclient/truststore.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "fmt/format.h"

namespace http::client {
namespace {

std::atomic<std::uint64_t> loads{0};

// What tells a changed bundle file from the one parsed.
struct FileMark {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  long mtime_s = 0, mtime_ns = 0;
  bool operator==(const FileMark&) const = default;
};

FileMark MarkOf(const std::string& path) {
  FileMark m;
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return m;
  m.exists = true;
  m.dev = st.st_dev;
  m.ino = st.st_ino;
  m.size = st.st_size;
  m.mtime_s = static_cast<long>(st.st_mtim.tv_sec);
  m.mtime_ns = st.st_mtim.tv_nsec;
  return m;
}

// curl's own default bundle file and directory, as it would have used them.
struct SystemPaths {
  std::string file, dir;
};
const SystemPaths& System() {
  static const SystemPaths paths = [] {
    SystemPaths p;
    curl_global_init(CURL_GLOBAL_ALL);  // reference counted: harmless after GlobalInit
    CURL* probe = curl_easy_init();
    char* v = nullptr;
    if (probe && curl_easy_getinfo(probe, CURLINFO_CAINFO, &v) == CURLE_OK && v) p.file = v;
    v = nullptr;
    if (probe && curl_easy_getinfo(probe, CURLINFO_CAPATH, &v) == CURLE_OK && v) p.dir = v;
    if (probe) curl_easy_cleanup(probe);
    return p;
  }();
  return paths;
}

errors::Result<TrustStore> Load(const TrustOptions& o) {
  TrustStore s(X509_STORE_new(), X509_STORE_free);
  if (!s) return errors::Fail("out of memory");
  loads.fetch_add(1, std::memory_order_relaxed);
  if (!o.ca_pem.empty()) {
    BIO* bio = BIO_new_mem_buf(o.ca_pem.data(), static_cast<int>(o.ca_pem.size()));
    STACK_OF(X509_INFO)* infos =
        bio ? PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    int count = 0;
    for (int i = 0; infos && i < sk_X509_INFO_num(infos); ++i) {
      X509_INFO* info = sk_X509_INFO_value(infos, i);
      if (info->x509 && X509_STORE_add_cert(s.get(), info->x509)) ++count;
      if (info->crl && X509_STORE_add_crl(s.get(), info->crl)) ++count;
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    if (count == 0)
      return errors::Fail("error setting certificate verify locations: no certificate");
    // A system without a bundle has only the given roots.
    if (o.and_system_roots && !System().file.empty() && MarkOf(System().file).exists) {
      X509_STORE_load_file(s.get(), System().file.c_str());
    }
    if (o.and_system_roots && !System().dir.empty()) {
      X509_STORE_load_path(s.get(), System().dir.c_str());
    }
  } else {
    std::string file = o.ca_file, dir;
    if (file.empty()) {
      file = System().file;
      dir = System().dir;
    }
    if (!file.empty() && !X509_STORE_load_file(s.get(), file.c_str())) {
      return errors::Fail(fmt::format("error setting certificate file: {}", file));
    }
    if (!dir.empty() && !X509_STORE_load_path(s.get(), dir.c_str())) {
      return errors::Fail(fmt::format("error setting certificate path: {}", dir));
    }
    if (file.empty() && dir.empty()) X509_STORE_set_default_paths(s.get());
  }
  // The flags curl sets on a store of its own.
  X509_STORE_set_flags(s.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  return s;
}

struct Entry {
  bool pem = false;
  bool and_system = false;
  std::string key;  // the PEM text, or the file ("" = the system's)
  FileMark mark;    // of the file when it was parsed
  TrustStore store;
  std::uint64_t used = 0;
};

// Made at the first use, after OpenSSL's own set-up, so that it is destroyed at exit before
// OpenSSL's clean-up runs (freeing a store after it aborts the process).
struct Cache {
  std::mutex mu;
  std::vector<Entry> entries;  // under mu
  std::uint64_t clock = 0;     // under mu: orders the uses
};
Cache& TheCache() {
  static Cache& cache = []() -> Cache& {
    OPENSSL_init_ssl(0, nullptr);
    (void)System();
    static Cache c;
    return c;
  }();
  return cache;
}

}  // namespace

errors::Result<TrustStore> SharedTrustStore(const TrustOptions& options) {
  const bool pem = !options.ca_pem.empty();
  const bool and_system = pem && options.and_system_roots;
  const std::string& key = pem ? options.ca_pem : options.ca_file;
  FileMark mark;
  if (!pem || and_system) mark = MarkOf(pem || key.empty() ? System().file : key);
  Cache& c = TheCache();
  auto& entries = c.entries;
  auto& clock = c.clock;
  // Held while parsing: callers that want the same store wait for the one load.
  std::lock_guard l(c.mu);
  ++clock;
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it->pem != pem || it->and_system != and_system || it->key != key) continue;
    if (it->mark == mark) {
      it->used = clock;
      return it->store;
    }
    entries.erase(it);  // the file changed: parse it again
    break;
  }
  auto loaded = Load(options);
  if (!loaded) return tl::unexpected(loaded.error());
  if (entries.size() >= kMaxTrustStores) {
    auto oldest = entries.begin();
    for (auto it = entries.begin(); it != entries.end(); ++it)
      if (it->used < oldest->used) oldest = it;
    entries.erase(oldest);
  }
  entries.push_back(Entry{pem, and_system, key, mark, *loaded, clock});
  return *loaded;
}

std::uint64_t TrustStoreLoads() { return loads.load(std::memory_order_relaxed); }

}  // namespace http::client
