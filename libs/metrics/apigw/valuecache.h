// A text made on demand and kept for a fixed time (the service-key token). Thread-safe: the
// check, the renewal and the read happen under one lock.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

namespace metrics::valuecache {

class Cache {
 public:
  using Now = std::function<std::chrono::system_clock::time_point()>;
  Cache(std::function<std::string()> generate, std::chrono::milliseconds valid_for, Now now)
      : generate_(std::move(generate)), valid_for_(valid_for), now_(std::move(now)) {}

  std::string Value() {
    std::lock_guard l(mu_);
    auto t = now_();
    if (!(expires_at_ > t)) {
      value_ = generate_();
      expires_at_ = t + valid_for_;
    }
    return value_;
  }
  // The next Value makes a new text.
  void Expire() {
    std::lock_guard l(mu_);
    expires_at_ = {};
  }
  std::chrono::milliseconds ValidFor() const { return valid_for_; }

 private:
  std::function<std::string()> generate_;
  std::chrono::milliseconds valid_for_;
  Now now_;
  std::mutex mu_;
  std::chrono::system_clock::time_point expires_at_{};
  std::string value_;
};

}  // namespace metrics::valuecache
