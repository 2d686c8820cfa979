// Internal to the client: the curl shares its exchanges run in. A Pool is one curl share (the
// TLS session cache and, for a client that keeps connections, the connection and DNS caches).
// SessionShares keeps one such share per peer for clients that open a fresh connection per
// exchange: curl keeps at most 8 TLS sessions in a share and drops the oldest, so a single
// share for a site of a thousand devices would resume almost no session. Not for callers of
// the library.
//
// Thread-safety: SessionShares::For may be called from any thread; a Pool's share is locked by
// curl through the pool's own mutexes.
#pragma once

#include <curl/curl.h>

#include <array>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace http::client::detail {

// Destroying a pool closes the connections cached in it; every easy handle using it must be
// cleaned up first, so an exchange holds its pool until its handle is gone.
struct Pool {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  explicit Pool(bool connections);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
};

// Peers kept when no bound is given.
inline constexpr std::size_t kDefaultTLSSessionHosts = 4096;

// One session-only pool per peer (scheme, host and port), for at most max_hosts peers; past
// that the one used least recently leaves (exchanges under way keep it until they end).
class SessionShares {
 public:
  explicit SessionShares(std::size_t max_hosts);
  // The pool for the URL's peer; null for a URL that is not https (no session to keep).
  std::shared_ptr<Pool> For(std::string_view url);
  std::size_t Size();

 private:
  using Entry = std::pair<std::string, std::shared_ptr<Pool>>;
  const std::size_t max_;
  std::mutex mu_;
  std::list<Entry> recent_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> byPeer_;
};

// "https://host:port" of an https URL (lower case, without user information, path or
// query), or "" for any other URL.
std::string SessionPeer(std::string_view url);

}  // namespace http::client::detail
