// Gathers small writes (device records, log lines) into chunks bounded by size and by time and
// hands each chunk to a send callback on a small pool of its own.
//
//   ContextChunker c(stop, 6 << 20, send, 300s);
//   c.Write(record);          // never waits for a send
//   c.Close();                // hands the pending chunk over and waits for every send
//
// A chunk never exceeds the maximum and a write is never split: a write that does not fit
// hands the pending chunk over first. The pending chunk is also handed over one period after
// the last hand-over (a timer restarted by every hand-over). Sends run on at most
// `max_in_flight` threads; up to `max_waiting` chunks wait for one, and when more come the
// oldest waiting chunk is dropped and counted: a slow or silent peer costs a bounded amount of
// memory and never stalls a writer. Timed flushes never wait for sends; only Close does.
//
// Thread-safe: any thread may Write, Flush or Close. The destructor stops the timer and the
// senders (their stop token fires) and joins them; chunks still waiting are dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/errors/errors.h"

namespace metrics::chunker {

struct ChunkerLimits {
  size_t max_in_flight = 4;  // sends at once
  size_t max_waiting = 2;    // handed-over chunks waiting for a sender
  size_t spare_buffers = 1;  // chunk buffers kept for reuse after a send
};

// Sends one chunk; the stop token fires when the chunker is destroyed.
using ChunkCallback = std::function<void(std::stop_token, const std::string& chunk)>;

class ContextChunker {
 public:
  ContextChunker(std::stop_token stop, size_t max_chunk_size_bytes, ChunkCallback callback,
                 std::chrono::milliseconds flush_period, ChunkerLimits limits = {});
  ~ContextChunker();
  ContextChunker(const ContextChunker&) = delete;
  ContextChunker& operator=(const ContextChunker&) = delete;

  // One piece. Longer than the maximum: "Cannot write %d bytes of data", nothing written.
  errors::Result<size_t> Write(std::string_view bytes);
  // The parts written as one piece (their total length counts).
  errors::Result<size_t> Write(std::initializer_list<std::string_view> parts);

  // Hands the pending chunk over (if any) and restarts the period; does not wait.
  void Flush();
  // Flush, then wait until every handed-over chunk has been sent or dropped. Always succeeds.
  errors::Status Close();

  size_t MaxChunkSize() const { return max_; }
  uint64_t Dropped() const;     // chunks dropped because senders were busy
  uint64_t HandedOver() const;  // chunks handed over in all
  size_t Pending() const;       // bytes of the pending chunk
  size_t BuffersHeld() const;   // chunk buffers alive (pending, waiting, sending, spare)

 private:
  void HandOverLocked();
  void TimerLoop(std::stop_token st);
  void SenderLoop(std::stop_token st);
  std::string TakeBufferLocked();

  const size_t max_;
  const ChunkCallback callback_;
  const std::chrono::milliseconds period_;
  const ChunkerLimits limits_;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;       // work for senders, timer changes
  std::condition_variable_any idle_cv_;  // a send finished
  std::string pending_;
  std::deque<std::string> waiting_;
  std::vector<std::string> spare_;
  size_t in_flight_ = 0;
  size_t sending_buffers_ = 0;
  uint64_t dropped_ = 0;
  uint64_t handed_over_ = 0;
  std::chrono::steady_clock::time_point deadline_;

  std::stop_source stop_;
  std::stop_callback<std::function<void()>> owner_stop_;
  std::vector<std::jthread> threads_;
};

}  // namespace metrics::chunker
