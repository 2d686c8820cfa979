// What every part of the gateway client shares: the HTTP doer and the clock.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

#include "base/errors/errors.h"
#include "httpclient/client.h"

namespace metrics::apigw {

// One HTTP exchange (the host's cloud client). Any status is a result.
using Doer = std::function<errors::Result<http::client::Response>(const http::client::Request&)>;

struct Clock {
  std::function<std::chrono::system_clock::time_point()> now;
  // Waits d; false when stop fired first.
  std::function<bool(std::chrono::milliseconds d, std::stop_token stop)> sleep;
  static Clock Real();
};

}  // namespace metrics::apigw
