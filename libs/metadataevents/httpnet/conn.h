// One TCP connection to a device, plain or TLS (not verified, TLS 1.2 or later), with a
// bounded connect, reads with an optional deadline, and a Shutdown that any thread may call
// to end the reads and writes under way (the request's context ending, a silent device).
//
// Thread-safety: one reader and one writer thread at a time on a plain connection, one thread
// on a TLS one; Shutdown from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace metadataevents::httpnet {

class Conn {
 public:
  using Clock = std::chrono::steady_clock;
  struct DialOptions {
    std::chrono::milliseconds connect_timeout{10000};
    std::chrono::milliseconds tcp_keepalive{30000};  // 0: off
    std::chrono::milliseconds write_timeout{20000};  // a write the device does not take
  };
  static errors::Result<std::shared_ptr<Conn>> Dial(const std::string& host,
                                                    const std::string& port, bool tls,
                                                    const DialOptions& options,
                                                    std::stop_token stop);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // 0 at the end of the stream. A deadline that passes fails the read.
  errors::Result<std::size_t> Read(char* buf, std::size_t len,
                                   std::optional<Clock::time_point> deadline = std::nullopt);
  errors::Status WriteAll(std::string_view data);
  void Shutdown();
  bool IsShutdown() const { return shut_.load(); }

  struct Impl;

 private:
  explicit Conn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> shut_{false};
};

}  // namespace metadataevents::httpnet
