// A value computed from the store's rows of a few types (a decoded list, an index), kept
// while none of those types is committed, so that read transactions share one copy instead
// of reading and decoding the rows again.
//
//   eventsource::SnapshotCache<DeviceList> cache({typeid(types::Device),
//   typeid(types::DeviceModel)}); auto tx = store.MustBegin(false); auto list = cache.Get(tx,
//   [](eventsource::Transaction& t) -> errors::Result<DeviceList> {...});
//
// Get serves the held value only to a read transaction that sees exactly the rows it was
// built from (same commit counts of every type, no commit overlapping either transaction;
// see TypeGeneration in handler.h). Otherwise it builds from the transaction itself, so a
// write transaction sees its own writes and an older read transaction its own snapshot; what
// it builds is kept only when it came from such a settled snapshot. One value at most: the
// cache's size is that of the value.
//
// Thread-safe; concurrent misses may each build (the newest snapshot's value is kept). The
// value is shared and immutable: callers copy what they hand on.
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <utility>
#include <vector>

#include "base/errors/errors.h"
#include "eventsource/transaction.h"

namespace eventsource {

template <class V>
class SnapshotCache {
 public:
  // The types whose rows the value is computed from.
  explicit SnapshotCache(std::vector<std::type_index> types) : types_(std::move(types)) {}
  SnapshotCache(const SnapshotCache&) = delete;
  SnapshotCache& operator=(const SnapshotCache&) = delete;

  // The value for the transaction's rows; build(tx) gives errors::Result<V>, and its error
  // is returned (and nothing kept).
  template <class Build>
  errors::Result<std::shared_ptr<const V>> Get(Transaction& tx, Build&& build) {
    auto generations = tx.SnapshotGenerations(types_);
    if (generations) {
      std::lock_guard lock(mu_);
      if (value_ && generations_ == *generations) return value_;
    }
    auto built = std::forward<Build>(build)(tx);
    if (!built) return tl::unexpected(built.error());
    auto value = std::make_shared<const V>(std::move(*built));
    if (generations) {
      std::lock_guard lock(mu_);
      if (!value_ || NotOlder(*generations, generations_)) {
        generations_ = std::move(*generations);
        value_ = value;
      }
    }
    return value;
  }

  // The held value when it serves the transaction, else null; builds nothing.
  std::shared_ptr<const V> Peek(Transaction& tx) {
    auto generations = tx.SnapshotGenerations(types_);
    if (!generations) return nullptr;
    std::lock_guard lock(mu_);
    return value_ && generations_ == *generations ? value_ : nullptr;
  }

  // Drops the held value.
  void Clear() {
    std::lock_guard lock(mu_);
    value_.reset();
    generations_.clear();
  }

 private:
  // Counts only grow: a snapshot with no smaller count is at least as new.
  static bool NotOlder(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
      if (a[i] < b[i]) return false;
    }
    return true;
  }

  const std::vector<std::type_index> types_;
  std::mutex mu_;
  std::vector<std::uint64_t> generations_;
  std::shared_ptr<const V> value_;
};

}  // namespace eventsource
