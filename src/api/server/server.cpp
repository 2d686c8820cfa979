/*
 * Binds TLS servers and keeps them running until they are shut down. ServeTLS and
 * ServeTLSRandomPort both go through Serve, which gathers host and limits, builds the router,
 * listens, and stores the server in a process-wide list. That list owns the server; the returned
 * shutdown function holds only a weak reference and removes the entry. One mutex guards the list
 * and the listen host.
 */
#include "api/server/server.h"

#include <chrono>
#include <memory>
#include <mutex>

#include "base/log/log.h"
#include "http/router.h"
#include "restart/restart.h"

namespace server {

namespace {

// Guards ListenHost() and Live(). Allocated once and never freed, so it stays usable by threads
// still running at process exit.
std::mutex& Mu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::string& ListenHost() {
  static auto* host = new std::string;
  return *host;
}
// Servers live until shut down, whether or not the caller keeps the shutdown function; never
// destroyed at exit (a running request must not hold the exit up).
std::vector<std::shared_ptr<http::Server>>& Live() {
  static auto* live = new std::vector<std::shared_ptr<http::Server>>;
  return *live;
}

http::Handler BuildRouter(const RouteTable& routes,
                          const std::vector<http::Middleware>& middlewares) {
  http::Router r;
  // Middlewares are added in the order of the list, the first being the outermost.
  for (const auto& m : middlewares) r.Use(m);
  for (const auto& [prefix, h] : routes) r.Mount(prefix, h);
  return r;
}

// Port 0 lets the system choose, so the port is read back from the server after the bind and
// returned with the shutdown function.
errors::Result<std::pair<ShutdownFunc, int>> Serve(int port, const http::TLSConfig& tls,
                                                   const RouteTable& routes,
                                                   const std::vector<http::Middleware>& middlewares,
                                                   std::stop_token stop) {
  http::ServerOptions o;
  {
    std::lock_guard lock(Mu());
    o.host = ListenHost();
  }
  o.port = static_cast<uint16_t>(port);
  o.tls = tls;
  http::ServerLimits base;
  base.max_connections_per_loopback_address = 512;  // the site's own bridges
  if (auto limits = http::LimitsFromEnvironment(base)) {
    o.limits = *limits;
  } else {
    logging::Warnf("ignoring the HTTP limits of the environment: {}", limits.error());
  }
  auto address = std::make_shared<std::string>();
  o.on_serve_error = [address, stop](const errors::Error& e) {
    logging::Errorf("HTTP server error: {}", e);
    restart::MustRestartServiceWithTimeout(std::chrono::seconds(60), stop);
  };
  auto s = http::Server::Listen(std::move(o), BuildRouter(routes, middlewares));
  if (!s) return errors::Fail(s.error());
  std::shared_ptr<http::Server> srv = std::move(*s);
  *address = fmt::format(":{}", srv->Port());
  logging::Infof("tls server is using {}", *address);
  {
    std::lock_guard lock(Mu());
    Live().push_back(srv);
  }
  int bound = srv->Port();
  // A strong reference here would keep a server alive for as long as a caller holds the function,
  // even after its removal from the list.
  std::weak_ptr<http::Server> weak = srv;
  ShutdownFunc shutdown = [weak, address]() -> errors::Status {
    auto srv = weak.lock();
    // A second call after a finished shutdown usually ends here, since the list held the lasting
    // reference.
    if (!srv) return errors::Fail(http::ErrServerClosed);
    auto st = srv->Shutdown();  // TARN_SC_HTTP_SHUTDOWN_TIMEOUT
    logging::Infof("Stopped serving TLS connections on {}", *address);
    // Taken only after Shutdown() returns, so other servers can start or stop during the wait. The
    // local srv outlives this lock, so a server whose last reference it is gets destroyed with the
    // mutex released.
    std::lock_guard lock(Mu());
    std::erase(Live(), srv);
    return st;
  };
  return std::pair{shutdown, bound};
}

}  // namespace

// Affects only servers started afterwards, as Serve copies the host at each start.
void SetListenHost(std::string host) {
  std::lock_guard lock(Mu());
  ListenHost() = std::move(host);
}

errors::Result<ShutdownFunc> ServeTLS(int port, const http::TLSConfig& tls,
                                      const RouteTable& routes,
                                      const std::vector<http::Middleware>& middlewares,
                                      std::stop_token stop) {
  auto r = Serve(port, tls, routes, middlewares, std::move(stop));
  if (!r) return errors::Fail(r.error());
  // The port is dropped because the caller already named it.
  return r->first;
}

errors::Result<std::pair<ShutdownFunc, int>> ServeTLSRandomPort(
    const http::TLSConfig& tls, const RouteTable& routes,
    const std::vector<http::Middleware>& middlewares, std::stop_token stop) {
  return Serve(0, tls, routes, middlewares, std::move(stop));
}

}  // namespace server
