// Whether this machine can reach the cloud: GET on the production health address, with a
// 5-s limit, directly (proxy from the process environment) or through a given proxy. It never
// fails as a whole: every problem is a result line. For the one-shot command check_network.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace cloud {

struct NetworkCheckStatus {
  std::string URL;
  bool Reachable = false;
  std::optional<std::string> Err;
};

std::vector<NetworkCheckStatus> CheckNetworkStatus(
    const std::string& healthURL, std::chrono::milliseconds timeout = std::chrono::seconds(5));
std::vector<NetworkCheckStatus> CheckNetworkStatusWithProxy(
    const std::string& healthURL, const std::string& proxy,
    std::chrono::milliseconds timeout = std::chrono::seconds(5));

// "<url>|<true or false>|<error text or <nil>>".
std::string FormatLine(const NetworkCheckStatus& s);

}  // namespace cloud
