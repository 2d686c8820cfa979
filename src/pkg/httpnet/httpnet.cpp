/*
 * Builds the option sets for device traffic and wraps them in clients. Each options function fills
 * in its own fields first and then passes them through WithDeviceLimits; the client functions and
 * Do build on those options.
 */
#include "pkg/httpnet/httpnet.h"

#include "httpclient/devicelimits.h"

namespace httpnet {

http::client::Options NoProxyShortKeepAliveOptionsWithHTTPS(std::chrono::milliseconds timeout) {
  http::client::Options o;
  o.proxy = "";
  o.verify_peer = false;
  o.keep_alive = false;
  o.timeout = timeout;
  // The limits come last so that they see the caller's timeout and can fill in their own when it
  // is 0.
  return http::client::WithDeviceLimits(std::move(o), http::client::ProcessDeviceLimits());
}

std::unique_ptr<http::client::Client> NoProxyShortKeepAliveClientWithHTTPS(
    std::chrono::milliseconds timeout) {
  return std::make_unique<http::client::Client>(NoProxyShortKeepAliveOptionsWithHTTPS(timeout));
}

http::client::Options NoProxyShortKeepAliveOptions() {
  http::client::Options o;
  o.proxy = "";
  // Reuse needs a caller that holds on to one client, as each call of the factory makes a new one.
  o.keep_alive = true;
  o.connect_timeout = std::chrono::seconds(5);
  o.tcp_keepalive = std::chrono::seconds(5);
  o.idle_timeout = std::chrono::seconds(3);
  o.response_header_timeout = std::chrono::seconds(10);
  o.max_response_header_bytes = 16384;
  return http::client::WithDeviceLimits(std::move(o), http::client::ProcessDeviceLimits());
}

std::unique_ptr<http::client::Client> NoProxyShortKeepAliveClient() {
  return std::make_unique<http::client::Client>(NoProxyShortKeepAliveOptions());
}

void AddPalvaneLineHeader(http::client::Request& req) { req.header.Set(kOriginHeader, "true"); }

errors::Result<http::client::Response> Do(const http::client::Request& req,
                                          std::chrono::milliseconds timeout) {
  // The temporary client lives until the end of this statement, so it outlasts the exchange.
  return NoProxyShortKeepAliveClientWithHTTPS(timeout)->Do(req);
}

}  // namespace httpnet
