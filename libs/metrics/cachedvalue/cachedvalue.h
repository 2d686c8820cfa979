// A value fetched on demand and kept for a time-to-live (the opt-in flag, the organisation's
// branding). A failed fetch is stored too but not kept: the next call fetches again.
//
// Thread-safe: the check and the fetch happen under the value's lock, so at most one fetch is
// in flight and concurrent callers wait for it.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <stop_token>

#include "base/errors/errors.h"

namespace metrics::cachedvalue {

template <class T>
class CachedValue {
 public:
  using Fetcher = std::function<errors::Result<T>(std::stop_token)>;
  using Now = std::function<std::chrono::system_clock::time_point()>;

  CachedValue(std::chrono::milliseconds ttl, Fetcher fetcher, Now now = nullptr)
      : ttl_(ttl),
        fetcher_(std::move(fetcher)),
        now_(now ? std::move(now) : [] { return std::chrono::system_clock::now(); }) {}

  // The value, and the error of the fetch this call made (none when no fetch was needed).
  errors::Result<T> GetValue(std::stop_token stop) {
    std::lock_guard l(mutex_);
    auto now = now_();
    if (!(now > validUntil_)) return value_;
    auto got = fetcher_(stop);
    if (!got) return tl::unexpected(got.error());
    value_ = *got;
    validUntil_ = now + ttl_;
    return value_;
  }

  std::chrono::milliseconds TTL() const { return ttl_; }

 private:
  std::mutex mutex_;
  std::chrono::milliseconds ttl_;
  std::chrono::system_clock::time_point validUntil_{};
  T value_{};
  Fetcher fetcher_;
  Now now_;
};

}  // namespace metrics::cachedvalue
