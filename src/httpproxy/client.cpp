/*
 * Sends each request through an HTTP client bound to the proxy chosen for that request's URL. Both
 * forms of Do first call ClientFor, which asks the proxy function before taking the lock, then
 * finds or builds the client for that answer under the lock. The request itself runs after the
 * lock is released, so a slow transfer doesn't hold up other callers.
 */
#include "httpproxy/client.h"

namespace httpproxy {

namespace {
// Proxies change rarely; a few kept clients cover every recent setting.
constexpr size_t kMaxClients = 8;
}  // namespace

ProxiedClient::ProxiedClient(http::client::Options options, ProxyFunction proxy)
    : options_(std::move(options)), proxy_(std::move(proxy)) {}

errors::Result<std::shared_ptr<http::client::Client>> ProxiedClient::ClientFor(
    const http::client::Request& req) const {
  auto chosen = proxy_(req.url);
  if (!chosen) {
    return errors::Fail(errors::Error::WithText(
        chosen.error(), fmt::format("{} \"{}\": {}", http::client::MethodWord(req.method), req.url,
                                    text::MaskURLPassword(chosen.error().Message()))));
  }
  std::string proxy = chosen->value_or("");
  std::lock_guard l(mu_);
  auto it = clients_.find(proxy);
  if (it != clients_.end()) return it->second;
  // A ninth distinct address empties the map before it is added, so the map stays within eight
  // entries and an earlier proxy that returns gets a new client.
  if (clients_.size() >= kMaxClients) clients_.clear();  // in-flight requests keep theirs
  http::client::Options o = options_;
  o.proxy = proxy;
  auto c = std::make_shared<http::client::Client>(o);
  clients_.emplace(proxy, c);
  return c;
}

errors::Result<http::client::Response> ProxiedClient::Do(const http::client::Request& req) const {
  auto c = ClientFor(req);
  if (!c) return errors::Fail(c.error());
  return (*c)->Do(req);
}

errors::Result<http::client::Response> ProxiedClient::Do(const http::client::Request& req,
                                                         const http::client::Sink& sink) const {
  auto c = ClientFor(req);
  if (!c) return errors::Fail(c.error());
  return (*c)->Do(req, sink);
}

void ProxiedClient::CloseIdleConnections() const {
  std::lock_guard l(mu_);
  for (const auto& [proxy, c] : clients_) c->CloseIdleConnections();
}

}  // namespace httpproxy
