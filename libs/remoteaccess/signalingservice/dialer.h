// An HTTP CONNECT dialer for connections other than the signaling WebSocket (TURN over TCP
// through the site's proxy): it connects to the proxy through a forward dialer, asks it to
// CONNECT to the address and hands back the tunnelled socket.
//
// Thread-safe: Dial may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/errors/errors.h"

namespace signalingservice {

// A connected TCP socket descriptor (owned by the caller) to host:port.
using ForwardDialer =
    std::function<errors::Result<int>(const std::string& host, const std::string& port)>;

// A plain TCP connection with a connect time-out.
ForwardDialer DirectDialer(std::chrono::milliseconds timeout = std::chrono::seconds(30));

class Dialer {
 public:
  virtual ~Dialer() = default;
  // network "tcp"; address "host:port". The socket descriptor is the caller's.
  virtual errors::Result<int> Dial(const std::string& network, const std::string& address) = 0;
};

// Only "http" proxies: "Dial via proxy: unsupported scheme %s" otherwise. answer_timeout bounds
// the wait for the proxy's answer.
errors::Result<std::unique_ptr<Dialer>> NewDialer(
    const std::string& proxy_url, ForwardDialer forward,
    std::chrono::milliseconds answer_timeout = std::chrono::seconds(30));

}  // namespace signalingservice
