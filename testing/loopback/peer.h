// Devices that do not answer, for the time-out tests of the device clients; both on 127.0.0.1
// with an ephemeral port.
//
// StallingPeer accepts every connection, reads the request head, writes its canned reply
// (nothing when empty: a device that hangs; a head without its body: a device that stops
// half-way) and then keeps the connection open without another byte. UnansweredPort is a
// listener that never accepts and whose queue is full, so that a new connection is never set
// up (its SYN goes unanswered), as with a device that is gone from the network.
//
// Thread-safety: both may be destroyed while clients still wait on them; the clients then see
// the connection end.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/errors/errors.h"

namespace testing_support {

class StallingPeer {
 public:
  static errors::Result<std::unique_ptr<StallingPeer>> Start(std::string reply = "");
  ~StallingPeer();
  StallingPeer(const StallingPeer&) = delete;
  StallingPeer& operator=(const StallingPeer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by path.
  std::string URL(std::string_view path = "/") const;
  // Connections accepted so far.
  int Accepted() const { return accepted_.load(); }

 private:
  StallingPeer(int fd, int port, std::string reply);
  void Serve(int conn);

  const int fd_;
  const int port_;
  const std::string reply_;
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
  std::thread accept_;
};

class UnansweredPort {
 public:
  static errors::Result<std::unique_ptr<UnansweredPort>> Listen();
  ~UnansweredPort();
  UnansweredPort(const UnansweredPort&) = delete;
  UnansweredPort& operator=(const UnansweredPort&) = delete;

  int port() const { return port_; }
  std::string URL(std::string_view path = "/") const;

 private:
  UnansweredPort(int fd, int port, std::vector<int> fillers)
      : fd_(fd), port_(port), fillers_(std::move(fillers)) {}
  const int fd_;
  const int port_;
  const std::vector<int> fillers_;  // the connections that fill the queue
};

}  // namespace testing_support
