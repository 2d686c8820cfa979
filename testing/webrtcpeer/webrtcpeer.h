// The tests' remote WebRTC client: peer.py (aiortc under Debian's python3) as a child process
// driven by JSON lines. Send writes a command; WaitEvent waits for an event that matches.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/needs/needs.h"

namespace webrtcpeer {

// False (with the reason) when Debian's python3 has no aiortc.
bool Available(std::string* why);

class Peer {
 public:
  Peer();
  ~Peer();  // closes stdin, waits briefly, then kills
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void Send(const nlohmann::json& command);
  // The first event not yet taken that matches; nullopt after the time-out.
  std::optional<nlohmann::json> WaitEvent(
      const std::function<bool(const nlohmann::json&)>& match,
      std::chrono::milliseconds timeout = std::chrono::seconds(60));
  std::optional<nlohmann::json> WaitEvent(
      const std::string& event, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  std::vector<nlohmann::json> Events();  // all seen so far
  int Pid() const { return pid_; }

 private:
  int pid_ = -1, in_ = -1, out_ = -1;
  std::jthread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<nlohmann::json> events_;
  std::vector<bool> taken_;
};

}  // namespace webrtcpeer
