#include "pkg/scdiscovery/ratelimit.h"

#include <algorithm>

#include "pkg/utils/utils.h"

namespace scdiscovery {

TokenBucket::TokenBucket(double rate, int burst, Clock::time_point now)
    : rate_(rate), burst_(burst), tokens_(burst), last_(now) {}

void TokenBucket::Advance(Clock::time_point now) {
  if (now <= last_) return;
  std::chrono::duration<double> elapsed = now - last_;
  tokens_ = std::min(burst_, tokens_ + elapsed.count() * rate_);
  last_ = now;
}

bool TokenBucket::Allow(Clock::time_point now) {
  std::lock_guard l(mu_);
  Advance(now);
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

bool TokenBucket::Wait(Clock::time_point deadline, std::stop_token stop) {
  Clock::duration wait{};
  {
    std::lock_guard l(mu_);
    auto now = Clock::now();
    if (now >= deadline || stop.stop_requested()) return false;
    Advance(now);
    if (tokens_ >= 1) {
      tokens_ -= 1;
      return true;
    }
    wait = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>((1 - tokens_) / rate_));
    if (now + wait > deadline) return false;
    tokens_ -= 1;  // reserved: the token is ours when the wait ends
  }
  if (utils::Sleep(stop, wait)) return true;
  std::lock_guard l(mu_);
  tokens_ += 1;  // not waited out: give the reservation back
  return false;
}

}  // namespace scdiscovery
