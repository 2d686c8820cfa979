/*
 * Turns handlers and options into a listening API server. StartAPIServer takes the route table,
 * which APIRoutes can build, wraps it in a new APIMiddlewares chain for each bind attempt and
 * hands both to the TLS serving functions. The caller gets the port really bound and the shutdown
 * function. If the random port cannot be bound either, the process panics, so a return means a
 * bound server.
 */
#include "api/server/api.h"

#include "api/userauthorization/userauthorization.h"
#include "base/log/log.h"
#include "http/compress.h"
#include "http/cors.h"

namespace server {

RouteTable APIRoutes(http::Handler query, http::Handler devices, http::Handler onboard) {
  RouteTable routes;
  if (query) routes.emplace_back(kQueryPrefix, std::move(query));
  if (devices) routes.emplace_back(kDevicesPrefix, std::move(devices));
  if (onboard) routes.emplace_back(kOnboardPrefix, std::move(onboard));
  return routes;
}

std::vector<http::Middleware> APIMiddlewares(const std::string& org_ca_cert_pem,
                                             const std::string& org_id,
                                             std::shared_ptr<userconnection::Handler> activity) {
  // Options stands before authorization, so a preflight needs no token; the activity logger stands
  // after it, so a refused request is not logged as activity.
  return {
      http::Compress(kCompressionLevel, {"gzip"}),
      http::Cors,
      http::Options,
      userauthorization::NewUserAuthorizationMiddleware(org_ca_cert_pem, org_id),
      userconnection::NewLoggingMiddleware(std::move(activity)),
  };
}

StartedAPIServer StartAPIServer(const APIServerOptions& o) {
  if (o.port == 0) {  // the system chooses (tests)
    // A random port was asked for here, so store_random_port is not called.
    auto r = ServeTLSRandomPort(o.tls, o.routes,
                                APIMiddlewares(o.org_ca_cert_pem, o.org_id, o.activity), o.stop);
    if (!r) logging::Panicf("failed to bind tcp listener on random port: {}", r.error());
    logging::Infof("serving TLS on port: {}", r->second);
    return {r->second, r->first};
  }
  auto served = ServeTLS(o.port, o.tls, o.routes,
                         APIMiddlewares(o.org_ca_cert_pem, o.org_id, o.activity), o.stop);
  if (served) {
    logging::Infof("serving TLS on port: {}", o.port);
    return {o.port, *served};
  }
  logging::Warnf("failed to bind tcp listener on :{}, {}", o.port, served.error());
  logging::Infof("trying random port instead...");
  auto random = ServeTLSRandomPort(o.tls, o.routes,
                                   APIMiddlewares(o.org_ca_cert_pem, o.org_id, o.activity), o.stop);
  if (!random) logging::Panicf("failed to bind tcp listener on random port: {}", random.error());
  const int port = random->second;
  logging::Infof("serving TLS on port: {}", port);
  // Called after the bind, so the reported port is already held by this server.
  if (o.store_random_port) o.store_random_port(port);
  return {port, random->first};
}

}  // namespace server
