// The HTTPS listeners of the API port: a router with mounted routes behind a middleware
// chain, served over TLS in the background until its shutdown function is called (or for the
// life of the process). A serving error other than the shutdown restarts the service after
// 60 s. The connection limits and time-outs are http::ServerLimits, each of which a
// TARN_SC_HTTP_<FIELD> environment variable can change (http::LimitsFromEnvironment).
// Thread-safe.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/errors/errors.h"
#include "http/message.h"
#include "http/server.h"

namespace server {

// Graceful shutdown, deadline 5 s; returns the shutdown's error.
using ShutdownFunc = std::function<errors::Status()>;
// Path prefix -> handler, mounted on the server's router (see http::Router::Mount).
using RouteTable = std::vector<std::pair<std::string, http::Handler>>;

// Listens on the port of every interface. The only error is the listen error.
errors::Result<ShutdownFunc> ServeTLS(int port, const http::TLSConfig& tls,
                                      const RouteTable& routes,
                                      const std::vector<http::Middleware>& middlewares,
                                      std::stop_token stop = {});
// The same on a port the system chooses; returns that port too.
errors::Result<std::pair<ShutdownFunc, int>> ServeTLSRandomPort(
    const http::TLSConfig& tls, const RouteTable& routes,
    const std::vector<http::Middleware>& middlewares, std::stop_token stop = {});

// The listening host of later servers: "" (every interface, the default), or an address
// such as "127.0.0.1" (tests).
void SetListenHost(std::string host);

}  // namespace server
