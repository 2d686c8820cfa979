// Middlewares of the API port: the request-body limit and the access-code check of the
// provisioning server. Both are safe to use from many connection threads.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "http/message.h"

namespace middleware {

inline constexpr std::size_t kMaxPostBodySize = 1048576;

// Bodies beyond 1 MiB fail to read (http::ErrBodyTooLarge); the handler answers.
http::Handler MaxPostBodySizeAllowed(http::Handler next);

struct PinCodeOptions {
  // Failed attempts from one address before it is refused with 429.
  int max_failures = 5;
  // The first refusal pause; each further failure doubles it, up to max_pause.
  std::chrono::milliseconds first_pause = std::chrono::seconds(10);
  std::chrono::milliseconds max_pause = std::chrono::hours(1);
  std::function<std::chrono::steady_clock::time_point()> clock;  // default: steady_clock
};

// Passes a request only with Basic credentials "root" and the access code (compared in
// constant time); otherwise 401 "Unauthorized" without a challenge header.
http::Middleware NewPinCodeHandler(std::string access_code, PinCodeOptions options = {});

}  // namespace middleware
