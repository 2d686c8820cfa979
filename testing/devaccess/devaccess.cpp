#include "testing/devaccess/devaccess.h"

#include <fmt/format.h>

namespace devaccess {

errors::Result<std::unique_ptr<StandIn>> StandIn::Start(std::string device_url, uint16_t port) {
  std::unique_ptr<StandIn> s(new StandIn());
  while (!device_url.empty() && device_url.back() == '/') device_url.pop_back();
  s->device_url_ = std::move(device_url);
  http::ServerOptions o;
  o.port = port;
  o.limits.max_body_bytes = 64u << 20;
  o.limits.worker_threads = 32;
  auto raw = s.get();
  auto srv = http::Server::Listen(std::move(o), [raw](http::Request& r) { return raw->Handle(r); });
  if (!srv) return errors::Fail(srv.error());
  s->server_ = std::move(*srv);
  s->port_ = s->server_->Port();
  return s;
}

StandIn::~StandIn() { Stop(); }

void StandIn::Stop() {
  Release();
  if (server_) (void)server_->Shutdown(std::chrono::seconds(5));
  server_.reset();
}

std::string StandIn::URL() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::vector<Seen> StandIn::Requests() {
  std::lock_guard l(mu_);
  return seen_;
}

void StandIn::Release() {
  std::lock_guard l(mu_);
  released_ = true;
  cv_.notify_all();
}

http::Response StandIn::Handle(http::Request& req) {
  Seen seen{req.method, req.target, {}, req.body.size(), req.body.substr(0, 1u << 20)};
  for (const auto& [name, value] : req.headers) {
    std::string lower = name;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    seen.headers[lower] = value;
  }
  {
    std::lock_guard l(mu_);
    seen_.push_back(seen);
  }
  if (req.path.starts_with("/__size/")) {
    http::Response r;
    r.body.assign(std::stoul(req.path.substr(8)), 'x');
    r.headers.Set("Content-Type", "application/octet-stream");
    return r;
  }
  if (req.path == "/__echo") {
    http::Response r;
    r.body = std::move(req.body);
    return r;
  }
  if (req.path == "/__hold") {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return released_; });
    return http::Response::Text(200, "released");
  }
  http::client::Request out;
  out.method = req.method;
  out.url = device_url_ + req.target;
  for (const auto& [name, value] : req.headers) {
    if (http::EqualFold(name, "Host") || http::EqualFold(name, "Content-Length") ||
        http::EqualFold(name, "Connection") || http::EqualFold(name, "Transfer-Encoding"))
      continue;
    out.header.Add(name, value);
  }
  if (!req.body.empty()) out.body = req.body;
  auto res = client_.Do(out);
  if (!res) return http::Response::Error(502, res.error().Message());
  http::Response r;
  r.status = res->status_code;
  if (auto ct = res->header.Get("Content-Type"); !ct.empty()) r.headers.Set("Content-Type", ct);
  r.body = std::move(res->body);
  return r;
}

}  // namespace devaccess
