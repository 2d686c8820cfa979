/*
 * Sets up curl shares with their locking and picks one by the peer of a URL. For turns the URL
 * into a key, looks it up and moves the hit to the front of a list, or adds a new pool there after
 * dropping the last one when full. The map points into that list, so both change together under
 * one mutex.
 */
#include "httpclient/sessions.h"

#include <strings.h>

#include <algorithm>
#include <cctype>

namespace http::client::detail {

namespace {

// curl names the kind of data it is about to touch, and each kind has its own mutex, so different
// caches do not block each other.
void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Pool*>(user)->locks[static_cast<size_t>(data)].lock();
}
void Unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<Pool*>(user)->locks[static_cast<size_t>(data)].unlock();
}

}  // namespace

Pool::Pool(bool connections) {
  share = curl_share_init();
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Lock);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Unlock);
  curl_share_setopt(share, CURLSHOPT_USERDATA, this);
  if (connections) {
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

Pool::~Pool() { curl_share_cleanup(share); }

std::string SessionPeer(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size() || strncasecmp(url.data(), kScheme.data(), kScheme.size()) != 0)
    return "";
  std::string_view authority = url.substr(kScheme.size());
  // Cut before the search for '@', so one in the path or query is not taken for user information.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);
  if (authority.empty()) return "";
  std::string out(kScheme);
  for (char c : authority) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // "host" and "host:443" are one peer.
  const auto bracket = authority.rfind(']');
  const auto colon = authority.rfind(':');
  // A colon inside brackets is part of an IPv6 address: "[::1]" gains ":443", "[::1]:8443" stays
  // as it is.
  const bool has_port =
      colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket);
  if (!has_port) out += ":443";
  return out;
}

SessionShares::SessionShares(std::size_t max_hosts) : max_(std::max<std::size_t>(1, max_hosts)) {}

std::shared_ptr<Pool> SessionShares::For(std::string_view url) {
  std::string peer = SessionPeer(url);
  if (peer.empty()) return nullptr;
  std::shared_ptr<Pool> evicted;  // freed outside the lock
  std::lock_guard lk(mu_);
  if (auto it = byPeer_.find(peer); it != byPeer_.end()) {
    // splice relinks the node without invalidating iterators, so the map entry stays right.
    recent_.splice(recent_.begin(), recent_, it->second);
    return it->second->second;
  }
  if (recent_.size() >= max_) {
    evicted = std::move(recent_.back().second);
    // Erased before the pop, as the key is read from the list node.
    byPeer_.erase(recent_.back().first);
    recent_.pop_back();
  }
  recent_.emplace_front(peer, std::make_shared<Pool>(false));
  byPeer_.emplace(std::move(peer), recent_.begin());
  return recent_.front().second;
}

std::size_t SessionShares::Size() {
  std::lock_guard lk(mu_);
  return recent_.size();
}

}  // namespace http::client::detail
