// A TCP port of 127.0.0.1 held by a listening socket on an ephemeral port, for tests that need
// a port known to be taken, or one that was free a moment ago. Not thread-safe.
#pragma once

#include "base/errors/errors.h"

namespace testing_support {

class LoopbackListener {
 public:
  // Binds 127.0.0.1:0 and listens (no connection is ever accepted).
  static errors::Result<LoopbackListener> Listen();
  ~LoopbackListener();
  LoopbackListener(LoopbackListener&& o) noexcept;
  LoopbackListener& operator=(LoopbackListener&& o) noexcept;

  int port() const { return port_; }
  // Closes the socket: the port is free again.
  void Close();

 private:
  LoopbackListener(int fd, int port) : fd_(fd), port_(port) {}
  int fd_ = -1;
  int port_ = 0;
};

// A TCP port of 127.0.0.1 that was free a moment ago; 0 when no socket could be had.
int FreeLoopbackPort();

}  // namespace testing_support
