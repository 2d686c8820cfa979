// A TCP relay in front of the simulated device's server, where connection faults are made:
// it can close a connection after reading the first request's head (plain HTTP) or right
// after accepting it (TLS, whose requests it cannot read), as a device that drops the
// connection would. Everything else is relayed byte for byte in both directions.
// Thread-safe; the destructor closes every connection and joins every thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace simdevice {

class Front {
 public:
  // should_drop gets the request target of a connection's first request ("" when the
  // connection cannot be read: TLS) and answers whether to drop the connection.
  // Listens on address:port (port 0: the system chooses).
  // reframe, asked once per connection, says whether its answers pass a Reframer
  // (reframe.h) on their way to the client.
  Front(uint16_t backend_port, bool readable, std::function<bool(std::string_view)> should_drop,
        const std::string& address = "127.0.0.1", uint16_t port = 0,
        std::function<bool()> reframe = nullptr);
  ~Front();
  Front(const Front&) = delete;
  Front& operator=(const Front&) = delete;

  uint16_t Port() const { return port_; }
  bool ok() const { return listen_fd_ >= 0; }

 private:
  void AcceptLoop();
  void Serve(int client);

  uint16_t backend_port_;
  bool readable_;
  std::function<bool(std::string_view)> should_drop_;
  std::function<bool()> reframe_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_thread_;
  std::mutex mu_;
  std::vector<std::thread> threads_;
  std::vector<int> fds_;  // every socket opened, closed in the destructor
};

}  // namespace simdevice
