// The API server of a provisioned site: the route table behind the middleware chain
// (response compression, CORS, the OPTIONS short-circuit, user authorization, activity
// logging; outermost first) on the API port, or on a port the system chooses when the API
// port cannot be bound. It serves until the process ends. Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "api/server/server.h"
#include "api/userconnection/userconnection.h"
#include "http/message.h"
#include "http/server.h"

namespace server {

inline constexpr char kQueryPrefix[] = "/query";
inline constexpr char kDevicesPrefix[] = "/devices/";
inline constexpr char kOnboardPrefix[] = "/onboard";

// The compressor's settings: level 5, and "gzip" as its only compressible content type.
inline constexpr int kCompressionLevel = 5;

// The route table of the API server: "/query", "/devices/", "/onboard"; a handler that is
// not there (a component this build does not have) leaves its entry out.
RouteTable APIRoutes(http::Handler query, http::Handler devices, http::Handler onboard);

// The chain in its order, with the organisation's CA certificate and ID and the API register.
std::vector<http::Middleware> APIMiddlewares(const std::string& org_ca_cert_pem,
                                             const std::string& org_id,
                                             std::shared_ptr<userconnection::Handler> activity);

struct APIServerOptions {
  int port = 0;  // the configured API port
  http::TLSConfig tls;
  RouteTable routes;
  std::string org_ca_cert_pem;
  std::string org_id;
  std::shared_ptr<userconnection::Handler> activity;  // the API register
  // Called with the system-chosen port when the API port could not be bound.
  std::function<void(int port)> store_random_port;
  std::stop_token stop;  // ends the wait of a restart after a serving error
};

struct StartedAPIServer {
  int port = 0;           // the port it serves on
  ShutdownFunc shutdown;  // the stop's first step
};

// Starts the API server. A listen failure on the API port falls back to a random port; when
// that fails too the process stops.
StartedAPIServer StartAPIServer(const APIServerOptions& options);

}  // namespace server
