// An HTTP CONNECT proxy on 127.0.0.1 for tests: tunnels each CONNECT to its target (only
// loopback targets), records every request's target and Proxy-Authorization, and answers
// 407 when credentials are required and missing or wrong; a switch freezes every tunnel. One
// thread per tunnel (tests only).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/errors/errors.h"

namespace testing_support {

class ConnectProxy {
 public:
  struct Seen {
    std::string target;
    std::string authorization;
  };
  // user:password required when not empty.
  static errors::Result<std::unique_ptr<ConnectProxy>> Start(std::string required_credentials = "");
  ~ConnectProxy();
  int port() const { return port_; }
  std::string URL() const;  // "http://127.0.0.1:PORT"
  std::vector<Seen> Requests();
  // While frozen the tunnels relay nothing either way (a peer gone silent); nothing is lost.
  void SetFrozen(bool on) { frozen_ = on; }

 private:
  ConnectProxy() = default;
  void Accept();
  void Serve(int fd);
  int fd_ = -1;
  int port_ = 0;
  std::string basic_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> frozen_{false};
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::vector<int> open_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace testing_support
