// HTTP clients for device traffic and the origin header that marks the system's requests.
// Every client made here connects directly (no proxy) and is bounded by the process's device
// limits (httpclient/devicelimits.h): their connect time-out and reply size caps, and their
// overall time-out where none is given here. Thread-safe: plain functions; each call builds
// its own client, so nothing is shared between exchanges.
#pragma once

#include <chrono>
#include <memory>

#include "base/errors/errors.h"
#include "httpclient/client.h"

namespace httpnet {

inline constexpr char kOriginHeader[] = "Tarn-Orig-sw";

// Direct, any server certificate accepted, a new connection per exchange, overall timeout
// (0: the device limits').
http::client::Options NoProxyShortKeepAliveOptionsWithHTTPS(std::chrono::milliseconds timeout);
std::unique_ptr<http::client::Client> NoProxyShortKeepAliveClientWithHTTPS(
    std::chrono::milliseconds timeout);

// Plain HTTP, direct: connect within 5 s, TCP keep-alive probes every 5 s, idle connections
// closed after 3 s, headers awaited at most 10 s and limited to 16384 bytes, the device
// limits' overall timeout.
http::client::Options NoProxyShortKeepAliveOptions();
std::unique_ptr<http::client::Client> NoProxyShortKeepAliveClient();

// Sets "Tarn-Orig-sw: true", replacing any value.
void AddPalvaneLineHeader(http::client::Request& req);

// Sends req with a new NoProxyShortKeepAliveClientWithHTTPS(timeout).
errors::Result<http::client::Response> Do(const http::client::Request& req,
                                          std::chrono::milliseconds timeout);

}  // namespace httpnet
