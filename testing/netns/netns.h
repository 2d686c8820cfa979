// A private network namespace for tests of multicast code: the calling thread moves into a
// fresh namespace whose only interface is loopback, brought up with multicast on and given a
// second, global-scope address (so that multicast datagrams carry a real source address). The
// host's interfaces are never touched. Threads started while inside inherit the namespace;
// the namespace disappears when its last thread and socket are gone.
//
// Needs CAP_NET_ADMIN and CAP_SYS_ADMIN (tests run as root); Enter reports why it could not.
// Not thread-safe: enter and leave on the same thread.
#pragma once

#include <memory>
#include <string>

#include "base/errors/errors.h"
#include "testing/needs/needs.h"

namespace netns {

class ScopedNetns {
 public:
  // extra_address/prefix: the address given to loopback beside 127.0.0.1.
  static errors::Result<std::unique_ptr<ScopedNetns>> Enter(
      const std::string& extra_address = "10.99.0.1", int prefix = 24);
  // Moves the calling thread back to the namespace it came from.
  ~ScopedNetns();
  ScopedNetns(const ScopedNetns&) = delete;
  ScopedNetns& operator=(const ScopedNetns&) = delete;

  const std::string& Address() const { return address_; }

 private:
  ScopedNetns(int original_fd, std::string address)
      : original_fd_(original_fd), address_(std::move(address)) {}
  int original_fd_;
  std::string address_;
};

}  // namespace netns
