#include "http/router.h"

#include <algorithm>
#include <mutex>

namespace http {

namespace {

struct Route {
  std::string method;  // "" = any
  std::string pattern;
  Handler handler;
};

// HEAD is served by GET routes (the server sends the headers only).
bool MethodMatches(const std::string& route, const std::string& method) {
  return route.empty() || route == method || (method == "HEAD" && route == "GET");
}

struct MountPoint {
  std::string prefix;
  Handler handler;
};

// The rest of path below the prefix (trailing "/" of the prefix excluded), or nullopt.
std::optional<std::string> MountRest(const std::string& prefix, const std::string& path) {
  if (!prefix.empty() && prefix.back() == '/') {
    if (path.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    return "/" + path.substr(prefix.size());
  }
  if (path == prefix) return std::string("/");
  if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
      path[prefix.size()] == '/') {
    return path.substr(prefix.size());
  }
  return std::nullopt;
}

}  // namespace

struct Router::State {
  std::vector<Middleware> middlewares;
  std::vector<Route> exact;
  std::vector<Route> subtrees;  // pattern holds the prefix with its "/" ("/a/")
  std::vector<MountPoint> mounts;
  Handler not_found = [](Request&) { return Response::Error(404, "404 page not found"); };
  // Built on first use, after the routes are in place.
  mutable std::once_flag once;
  mutable Handler chained;

  Response Dispatch(Request& req) const;
};

Router::Router() : state_(std::make_shared<State>()) {}

void Router::Use(Middleware m) { state_->middlewares.push_back(std::move(m)); }

void Router::Handle(std::string pattern, Handler h) { Handle("", std::move(pattern), std::move(h)); }

void Router::Handle(std::string method, std::string pattern, Handler h) {
  if (pattern.size() >= 2 && pattern.compare(pattern.size() - 2, 2, "/*") == 0) {
    pattern.pop_back();
    state_->subtrees.push_back({std::move(method), std::move(pattern), std::move(h)});
  } else {
    state_->exact.push_back({std::move(method), std::move(pattern), std::move(h)});
  }
}

void Router::Mount(std::string prefix, Handler h) {
  state_->mounts.push_back({std::move(prefix), std::move(h)});
}

void Router::NotFound(Handler h) { state_->not_found = std::move(h); }

Response Router::State::Dispatch(Request& req) const {
  const std::string path = req.route_path.empty() ? req.path : req.route_path;
  bool path_known = false;
  std::vector<std::string> allowed;
  auto try_routes = [&](const std::vector<http::Route>& routes, auto matches) -> const Handler* {
    for (const auto& r : routes) {
      if (!matches(r)) continue;
      path_known = true;
      if (MethodMatches(r.method, req.method)) return &r.handler;
      allowed.push_back(r.method);
    }
    return nullptr;
  };
  if (auto h = try_routes(exact, [&](const http::Route& r) { return r.pattern == path; })) {
    return (*h)(req);
  }
  if (path_known) {
    Response res = Response::Error(405, "Method Not Allowed");
    std::string allow;
    for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    res.headers.Set("Allow", allow);
    return res;
  }
  // Longest prefix among subtrees and mounts.
  const Handler* best = nullptr;
  std::size_t best_len = 0;
  std::optional<std::string> best_rest;
  for (const auto& r : subtrees) {
    if (path.compare(0, r.pattern.size(), r.pattern) != 0) continue;
    if (!MethodMatches(r.method, req.method)) continue;
    if (!best || r.pattern.size() > best_len) {
      best = &r.handler;
      best_len = r.pattern.size();
      best_rest.reset();
    }
  }
  for (const auto& m : mounts) {
    auto rest = MountRest(m.prefix, path);
    if (!rest) continue;
    if (!best || m.prefix.size() > best_len) {
      best = &m.handler;
      best_len = m.prefix.size();
      best_rest = std::move(rest);
    }
  }
  if (best) {
    if (best_rest) {
      std::string saved = req.route_path;
      req.route_path = *best_rest;
      Response res = (*best)(req);
      req.route_path = std::move(saved);
      return res;
    }
    return (*best)(req);
  }
  return not_found(req);
}

Response Router::operator()(Request& req) const {
  const State* s = state_.get();
  std::call_once(s->once, [s] {
    s->chained = Chain(s->middlewares, [s](Request& r) { return s->Dispatch(r); });
  });
  return s->chained(req);
}

}  // namespace http
