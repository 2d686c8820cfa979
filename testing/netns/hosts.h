// For tests whose program must reach loopback services by name: the calling thread moves into
// a private mount namespace in which /etc/hosts names the given hosts as 127.0.0.1 (beside
// localhost); processes it starts while inside inherit it, no other thread sees it. Leaving
// moves the thread back. Needs CAP_SYS_ADMIN (tests run as root); Enter reports why it could
// not. Not thread-safe: enter and leave on the same thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/errors/errors.h"

namespace netns {

class ScopedHosts {
 public:
  static errors::Result<std::unique_ptr<ScopedHosts>> Enter(const std::vector<std::string>& names);
  ~ScopedHosts();
  ScopedHosts(const ScopedHosts&) = delete;
  ScopedHosts& operator=(const ScopedHosts&) = delete;

 private:
  ScopedHosts(int original_fd, std::string file)
      : original_fd_(original_fd), file_(std::move(file)) {}
  int original_fd_;
  std::string file_;
};

}  // namespace netns
