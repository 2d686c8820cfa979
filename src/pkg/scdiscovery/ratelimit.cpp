/*
 * Limits how often something may happen and decides which senders get an answer. Nothing refills
 * the bucket in the background: Allow and Wait first bring the token count up to the current time,
 * then take from it under the mutex. The gate sits on top of a bucket and looks the sender up in
 * its table before it asks for a token, so a repeat costs none.
 */
#include "pkg/scdiscovery/ratelimit.h"

#include <algorithm>

#include "base/utils/utils.h"

namespace scdiscovery {

TokenBucket::TokenBucket(double rate, int burst, Clock::time_point now)
    : rate_(rate), burst_(burst), tokens_(burst), last_(now) {}

void TokenBucket::Advance(Clock::time_point now) {
  // Allow's time is read before the lock is taken, so it can be older than last_; it must not turn
  // the bucket back.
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
    // Reservations can push tokens_ below zero, which queues later waiters: at 2 tokens per second
    // with -1 in the bucket, the wait is (1 + 1) / 2 = 1 s.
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

RequestGate::RequestGate(TokenBucket& limiter, Clock::duration repeat_window,
                         std::size_t max_senders)
    : limiter_(limiter),
      repeat_window_(repeat_window),
      max_senders_(std::max<std::size_t>(1, max_senders)) {}

RequestGate::Verdict RequestGate::Admit(const std::string& sender, Clock::time_point now) {
  auto it = last_answered_.find(sender);
  if (it != last_answered_.end() && now - it->second < repeat_window_) return Verdict::kRepeated;
  if (!limiter_.Allow(now)) return Verdict::kRefused;
  if (it != last_answered_.end()) {
    it->second = now;
  } else {
    // Done before the insertion, so that the eviction cannot pick the new entry.
    MakeRoom(now);
    last_answered_.emplace(sender, now);
  }
  return Verdict::kAnswer;
}

void RequestGate::MakeRoom(Clock::time_point now) {
  if (last_answered_.size() < max_senders_) return;
  std::erase_if(last_answered_, [&](const auto& e) { return now - e.second >= repeat_window_; });
  if (last_answered_.size() < max_senders_) return;
  // Every entry is still in its window: the oldest loses its protection against repeats (the
  // limiter still bounds the answers).
  auto oldest = std::min_element(last_answered_.begin(), last_answered_.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
  last_answered_.erase(oldest);
}

}  // namespace scdiscovery
