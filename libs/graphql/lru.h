// A thread-safe least-recently-used map with a fixed capacity.
#pragma once

#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace graphql {

// order_ keeps the entries from most to least recently used and map_ points each key at its list
// node, so the two must change together, under mu_.
template <typename V>
class LruCache {
 public:
  explicit LruCache(size_t capacity) : capacity_(capacity) {}

  std::optional<V> Get(const std::string& key) {
    std::lock_guard lk(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    // Splicing relinks the node without moving it, so the iterator in map_ stays valid.
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }

  void Put(const std::string& key, V value) {
    if (capacity_ == 0) return;
    std::lock_guard lk(mu_);
    auto it = map_.find(key);
    if (it != map_.end()) {
      it->second->second = std::move(value);
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    order_.emplace_front(key, std::move(value));
    map_[key] = order_.begin();
    if (map_.size() > capacity_) {
      // The key is read from the last node, so this must come before pop_back. With capacity 2,
      // putting a, b, then c drops a.
      map_.erase(order_.back().first);
      order_.pop_back();
    }
  }

  size_t Size() const {
    std::lock_guard lk(mu_);
    return map_.size();
  }

 private:
  size_t capacity_;
  mutable std::mutex mu_;
  std::list<std::pair<std::string, V>> order_;
  std::unordered_map<std::string, typename std::list<std::pair<std::string, V>>::iterator> map_;
};

}  // namespace graphql
