// Middlewares of the API port: the request-body limit and the access-code check of the
// provisioning server. Both are safe to use from many connection threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "http/message.h"

namespace middleware {

inline constexpr std::size_t kMaxPostBodySize = 1048576;

// Bodies beyond 1 MiB fail to read (http::ErrBodyTooLarge); the handler answers.
http::Handler MaxPostBodySizeAllowed(http::Handler next);

// The throttle of the access code. A source is an IPv4 address or an IPv6 /64 (an IPv4 address
// in IPv6 form counts as the IPv4 address). Every attempt is counted before the code is
// compared and forgotten again when it was right, so requests that arrive together cannot
// check more codes than the limits allow.
struct PinCodeOptions {
  // Attempts from one source before it is refused with 429.
  int max_failures = 5;
  // The first refusal pause; each further failure doubles it, up to max_pause.
  std::chrono::milliseconds first_pause = std::chrono::seconds(10);
  std::chrono::milliseconds max_pause = std::chrono::hours(1);
  // Failures of all sources together that may be spent at once, then one more each
  // global_refill: once they are spent, every source is refused until the next is due.
  int global_failures = 50;
  std::chrono::milliseconds global_refill = std::chrono::minutes(5);
  // Sources remembered at once. A paused source is never forgotten: while every entry is
  // paused, new sources are refused instead.
  std::size_t max_sources = 10000;
  std::function<std::chrono::steady_clock::time_point()> clock;  // default: steady_clock
};

// The defaults with the environment's settings applied: TARN_SC_PIN_MAX_FAILURES,
// TARN_SC_PIN_FIRST_PAUSE, TARN_SC_PIN_MAX_PAUSE, TARN_SC_PIN_GLOBAL_FAILURES,
// TARN_SC_PIN_GLOBAL_REFILL, TARN_SC_PIN_MAX_SOURCES (durations such as "10s", "5m"). A value
// that does not parse or is not positive ends the process.
PinCodeOptions PinCodeOptionsFromEnvironment();

// Passes a request only with Basic credentials "root" and the access code (compared in
// constant time); otherwise 401 "Unauthorized" without a challenge header. A throttled
// request gets 429 with Retry-After (seconds) and its code is not compared.
http::Middleware NewPinCodeHandler(std::string access_code, PinCodeOptions options = {});

}  // namespace middleware
