// An HTTP client whose every request asks a proxy function for its proxy, so that a proxy
// change reaches the next request of every client made with the handler's ProxyFunc().
// Thread-safe: the underlying curl clients are kept per proxy address and shared.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "httpclient/client.h"
#include "httpproxy/httpproxy.h"

namespace httpproxy {

class ProxiedClient {
 public:
  // options.proxy is ignored: the proxy function decides for each request.
  ProxiedClient(http::client::Options options, ProxyFunction proxy);

  // A failing proxy function fails the request: `Get "<url>": <cause>`.
  errors::Result<http::client::Response> Do(const http::client::Request& req) const;
  errors::Result<http::client::Response> Do(const http::client::Request& req,
                                            const http::client::Sink& sink) const;
  // Client::CloseIdleConnections of every kept client.
  void CloseIdleConnections() const;
  const http::client::Options& options() const { return options_; }

 private:
  errors::Result<std::shared_ptr<http::client::Client>> ClientFor(
      const http::client::Request& req) const;

  http::client::Options options_;
  ProxyFunction proxy_;
  mutable std::mutex mu_;
  mutable std::map<std::string, std::shared_ptr<http::client::Client>>
      clients_;  // by proxy, "" = direct
};

}  // namespace httpproxy
