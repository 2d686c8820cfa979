/*
 * Small writes are appended to one pending buffer, which moves to a waiting queue when the next
 * write would not fit, when its period runs out, or on Flush and Close. One timer thread watches
 * the deadline, and sender threads take chunks from the front of the queue and run the callback
 * outside the lock. A single mutex guards the buffers, the counters and the deadline, and
 * functions ending in Locked expect the caller to hold it.
 */
#include "metrics/chunker/context_chunker.h"

#include <fmt/format.h>

#include "base/utils/threadname.h"

namespace metrics::chunker {

ContextChunker::ContextChunker(std::stop_token stop, size_t max_chunk_size_bytes,
                               ChunkCallback callback, std::chrono::milliseconds flush_period,
                               ChunkerLimits limits)
    : max_(max_chunk_size_bytes),
      callback_(std::move(callback)),
      period_(flush_period),
      limits_(limits),
      deadline_(std::chrono::steady_clock::now() + flush_period),
      owner_stop_(stop, std::function<void()>([this] { stop_.request_stop(); })) {
  size_t senders = std::max<size_t>(1, limits_.max_in_flight);
  threads_.reserve(senders + 1);
  // The loops watch stop_ and not the thread's own token, so the owner's token and the destructor
  // end them in the same way.
  threads_.emplace_back([this](std::stop_token) {
    utils::SetThreadName("chunk-timer");
    TimerLoop(stop_.get_token());
  });
  for (size_t i = 0; i < senders; ++i) {
    threads_.emplace_back([this](std::stop_token) {
      utils::SetThreadName("chunk-send");
      SenderLoop(stop_.get_token());
    });
  }
}

ContextChunker::~ContextChunker() {
  stop_.request_stop();
  { std::lock_guard l(mu_); }
  cv_.notify_all();
  idle_cv_.notify_all();
  threads_.clear();  // joins
}

errors::Result<size_t> ContextChunker::Write(std::string_view bytes) { return Write({bytes}); }

errors::Result<size_t> ContextChunker::Write(std::initializer_list<std::string_view> parts) {
  size_t n = 0;
  for (auto p : parts) n += p.size();
  if (n > max_) return errors::Failf("Cannot write {} bytes of data", n);
  std::lock_guard l(mu_);
  // With a maximum of 100 and 80 bytes pending, 20 more still fit, while 30 hand the 80 over first
  // and start a new chunk.
  if (pending_.size() + n > max_) HandOverLocked();
  if (pending_.capacity() == 0 && !spare_.empty()) pending_ = TakeBufferLocked();
  for (auto p : parts) pending_.append(p);
  return n;
}

std::string ContextChunker::TakeBufferLocked() {
  if (spare_.empty()) return {};
  std::string b = std::move(spare_.back());
  spare_.pop_back();
  b.clear();
  return b;
}

void ContextChunker::HandOverLocked() {
  deadline_ = std::chrono::steady_clock::now() + period_;
  cv_.notify_all();  // the timer re-reads its deadline
  if (pending_.empty()) return;
  ++handed_over_;
  // Idle senders will take chunks at once; beyond them only max_waiting may wait.
  size_t idle = limits_.max_in_flight > in_flight_ ? limits_.max_in_flight - in_flight_ : 0;
  // With 4 sends allowed, 3 running and max_waiting 2, one sender is idle, so 3 chunks may wait; a
  // hand-over that finds 3 waiting drops the oldest.
  if (waiting_.size() >= limits_.max_waiting + idle) {
    // The oldest chunk goes, so a silent peer costs bounded memory.
    if (!waiting_.empty()) {
      std::string old = std::move(waiting_.front());
      waiting_.pop_front();
      if (spare_.size() < limits_.spare_buffers) spare_.push_back(std::move(old));
      ++dropped_;
    } else {
      // Reached only when max_waiting and idle are both 0: nothing older can go, so the pending
      // chunk itself is dropped.
      ++dropped_;
      pending_.clear();
      return;
    }
  }
  waiting_.push_back(std::move(pending_));
  pending_ = TakeBufferLocked();
}

void ContextChunker::Flush() {
  std::lock_guard l(mu_);
  HandOverLocked();
}

errors::Status ContextChunker::Close() {
  std::unique_lock l(mu_);
  HandOverLocked();
  idle_cv_.wait(l, stop_.get_token(), [&] { return waiting_.empty() && in_flight_ == 0; });
  return errors::Ok();
}

void ContextChunker::TimerLoop(std::stop_token st) {
  std::unique_lock l(mu_);
  while (!st.stop_requested()) {
    auto d = deadline_;
    // True means a hand-over moved the deadline, so the wait starts again with the new one.
    if (cv_.wait_until(l, st, d, [&] { return deadline_ != d; })) continue;
    if (st.stop_requested()) break;
    if (std::chrono::steady_clock::now() >= deadline_) HandOverLocked();
  }
}

void ContextChunker::SenderLoop(std::stop_token st) {
  std::unique_lock l(mu_);
  for (;;) {
    cv_.wait(l, st, [&] { return !waiting_.empty(); });
    if (st.stop_requested()) return;
    std::string chunk = std::move(waiting_.front());
    waiting_.pop_front();
    // Counted under the same lock as the pop, so Close cannot see an empty queue while a chunk is
    // in hand.
    ++in_flight_;
    l.unlock();
    callback_(st, chunk);
    chunk.clear();
    l.lock();
    --in_flight_;
    if (spare_.size() < limits_.spare_buffers) spare_.push_back(std::move(chunk));
    idle_cv_.notify_all();
  }
}

uint64_t ContextChunker::Dropped() const {
  std::lock_guard l(mu_);
  return dropped_;
}
uint64_t ContextChunker::HandedOver() const {
  std::lock_guard l(mu_);
  return handed_over_;
}
size_t ContextChunker::Pending() const {
  std::lock_guard l(mu_);
  return pending_.size();
}
size_t ContextChunker::BuffersHeld() const {
  std::lock_guard l(mu_);
  size_t n = waiting_.size() + in_flight_ + spare_.size();
  if (pending_.capacity() > 0) ++n;
  return n;
}

}  // namespace metrics::chunker
