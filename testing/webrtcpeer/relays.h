// A TURN server (coturn) and an HTTP CONNECT proxy (tinyproxy) on 127.0.0.1 for relay tests,
// each a child process that ends with the object.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "testing/runner/runner.h"

namespace webrtcpeer {

bool RelaysAvailable(std::string* why);

struct Turn {
  // user:password long-term credentials; listens on 127.0.0.1:port (UDP and TCP).
  static std::unique_ptr<Turn> Start(const std::filesystem::path& dir, const std::string& user,
                                     const std::string& password);
  int port = 0;
  std::unique_ptr<testing_support::Process> process;
  std::filesystem::path log;
};

struct Proxy {
  static std::unique_ptr<Proxy> Start(const std::filesystem::path& dir);
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port); }
  int port = 0;
  std::unique_ptr<testing_support::Process> process;
  std::filesystem::path log;
};

}  // namespace webrtcpeer
