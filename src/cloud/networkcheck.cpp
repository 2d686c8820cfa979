/*
 * Sends one request to the health address and turns whatever happens into a single result entry.
 * Both public checks settle the proxy first and then share Run, so a proxy problem is reported
 * without a request being sent.
 */
#include "cloud/networkcheck.h"

#include <fmt/format.h>

#include "httpclient/client.h"
#include "httpclient/url.h"
#include "httpproxy/environment.h"

namespace cloud {
namespace {

std::vector<NetworkCheckStatus> Run(const std::string& url, const std::string& proxy,
                                    std::chrono::milliseconds timeout) {
  http::client::Options o;
  o.proxy = proxy;
  o.timeout = timeout;
  // The client lives for this one request, so there is no later use for an open connection.
  o.keep_alive = false;
  http::client::Client c(o);
  http::client::Request req;
  req.url = url;
  NetworkCheckStatus s{.URL = url};
  // Just 200 counts as reachable; a 204 gives "unexpected status code (204), expected (200)". Err
  // stays unset on success alone.
  auto resp = c.Do(req);
  if (!resp) {
    s.Err = resp.error().what();
  } else if (resp->status_code == 200) {
    s.Reachable = true;
  } else {
    s.Err = fmt::format("unexpected status code ({}), expected (200)", resp->status_code);
  }
  return {s};
}

}  // namespace

std::vector<NetworkCheckStatus> CheckNetworkStatus(const std::string& healthURL,
                                                   std::chrono::milliseconds timeout) {
  httpproxy::EnvironmentProxy env(httpproxy::EnvironmentConfig::FromEnvironment());
  // Two levels: an error means the proxy could not be determined and ends the check, while an
  // empty optional means no proxy applies and becomes "".
  auto proxy = env.ProxyFor(healthURL);
  if (!proxy) return {{.URL = healthURL, .Reachable = false, .Err = proxy.error().what()}};
  return Run(healthURL, proxy->value_or(""), timeout);
}

std::vector<NetworkCheckStatus> CheckNetworkStatusWithProxy(const std::string& healthURL,
                                                            const std::string& proxy,
                                                            std::chrono::milliseconds timeout) {
  // The entry carries the proxy in URL, not the health address, so the output line shows the value
  // that was rejected.
  if (!http::client::ParseURL(proxy))
    return {{.URL = proxy, .Reachable = false, .Err = "invalid URL"}};
  return Run(healthURL, proxy, timeout);
}

std::string FormatLine(const NetworkCheckStatus& s) {
  return fmt::format("{}|{}|{}", s.URL, s.Reachable ? "true" : "false", s.Err.value_or("<nil>"));
}

}  // namespace cloud
