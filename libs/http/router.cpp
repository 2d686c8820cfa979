/*
 * Routes requests by path and method through a chain of middlewares. Registration fills the lists
 * in State; the first request or body limit query then builds the chain once, with Dispatch as its
 * innermost handler. Dispatch and BodyLimit both choose the route through Find, so the limit
 * reported for a header belongs to the handler that will run. Registration takes no lock, so it
 * must be finished before requests arrive from several threads.
 */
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
    // The prefix's own "/" is put back so that the rest starts with one: "/api/" and "/api/x" give
    // "/x". The path "/api" does not match such a prefix.
    return "/" + path.substr(prefix.size());
  }
  if (path == prefix) return std::string("/");
  // The character after the prefix must be "/": the prefix "/api" covers "/api/x" and leaves "/x",
  // but does not cover "/apix".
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
  mutable std::optional<std::size_t> body_limit;  // of the middlewares

  struct Match {
    // Points into the State's own lists, so it is valid only while no route is added.
    const Handler* handler = nullptr;
    std::optional<std::string> rest;  // set for a mount
    bool method_not_allowed = false;
    std::vector<std::string> allowed;
  };
  Match Find(const std::string& path, const std::string& method) const;
  Response Dispatch(Request& req) const;
  void Build() const;
};

Router::Router() : state_(std::make_shared<State>()) {}

// The chain is built only once, so a middleware added after the first request is never applied.
void Router::Use(Middleware m) { state_->middlewares.push_back(std::move(m)); }

void Router::Handle(std::string pattern, Handler h) {
  Handle("", std::move(pattern), std::move(h));
}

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

Router::State::Match Router::State::Find(const std::string& path, const std::string& method) const {
  Match m;
  bool path_known = false;
  auto try_routes = [&](const std::vector<http::Route>& routes, auto matches) -> const Handler* {
    for (const auto& r : routes) {
      if (!matches(r)) continue;
      // Noted before the method is checked, so that a known path with the wrong method can be told
      // from an unknown path.
      path_known = true;
      if (MethodMatches(r.method, method)) return &r.handler;
      m.allowed.push_back(r.method);
    }
    return nullptr;
  };
  if (auto h = try_routes(exact, [&](const http::Route& r) { return r.pattern == path; })) {
    m.handler = h;
    return m;
  }
  // An exact pattern settles the matter even when its method differs: subtrees and mounts that
  // cover the path are not tried.
  if (path_known) {
    m.method_not_allowed = true;
    return m;
  }
  // Longest prefix among subtrees and mounts.
  std::size_t best_len = 0;
  for (const auto& r : subtrees) {
    if (path.compare(0, r.pattern.size(), r.pattern) != 0) continue;
    if (!MethodMatches(r.method, method)) continue;
    // The null check lets a first match of length 0 win, such as a mount with an empty prefix. At
    // equal length the earlier match stays, so a subtree beats a mount. For "/a/x" the subtree
    // "/a/" (3) beats the mount "/a" (2).
    if (!m.handler || r.pattern.size() > best_len) {
      m.handler = &r.handler;
      best_len = r.pattern.size();
      m.rest.reset();
    }
  }
  for (const auto& mp : mounts) {
    auto rest = MountRest(mp.prefix, path);
    if (!rest) continue;
    if (!m.handler || mp.prefix.size() > best_len) {
      m.handler = &mp.handler;
      best_len = mp.prefix.size();
      m.rest = std::move(rest);
    }
  }
  return m;
}

Response Router::State::Dispatch(Request& req) const {
  State::Match m = Find(req.route_path.empty() ? req.path : req.route_path, req.method);
  if (m.method_not_allowed) {
    Response res = Response::Error(405, "Method Not Allowed");
    std::string allow;
    for (const auto& a : m.allowed) allow += (allow.empty() ? "" : ", ") + a;
    res.headers.Set("Allow", allow);
    return res;
  }
  if (!m.handler) return not_found(req);
  if (m.rest) {
    std::string saved = req.route_path;
    // Nested routers each match what the one above left: for "/api/v1/x", mounts "/api" and "/v1"
    // set "/v1/x" and then "/x". The old value is put back afterwards, so that the outer
    // middlewares find the request as they passed it on; req.path is not touched.
    req.route_path = *m.rest;
    Response res = (*m.handler)(req);
    req.route_path = std::move(saved);
    return res;
  }
  return (*m.handler)(req);
}

void Router::State::Build() const {
  std::call_once(once, [this] {
    // Chain by hand to learn which middleware limits the body.
    Handler h = [this](Request& r) { return Dispatch(r); };
    for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) {
      h = (*it)(std::move(h));
      // Asked after every wrap, since the next middleware may hide the limit. The smallest counts:
      // 1000 and 500 give 500.
      if (auto n = DeclaredBodyLimit(h)) body_limit = body_limit ? std::min(*body_limit, *n) : *n;
    }
    chained = std::move(h);
  });
}

std::optional<std::size_t> Router::BodyLimit(const Request& head) const {
  const State* s = state_.get();
  // Must come first, because body_limit is filled in while the chain is built.
  s->Build();
  std::optional<std::size_t> limit = s->body_limit;
  State::Match m = s->Find(head.route_path.empty() ? head.path : head.route_path, head.method);
  if (m.handler) {
    std::optional<std::size_t> inner;
    if (m.rest) {
      // A copy, since head is const and the handler below must see its own part of the path, just
      // as in Dispatch.
      Request below = head;
      below.route_path = *m.rest;
      inner = DeclaredBodyLimit(*m.handler, below);
    } else {
      inner = DeclaredBodyLimit(*m.handler, head);
    }
    if (inner) limit = limit ? std::min(*limit, *inner) : *inner;
  }
  return limit;
}

std::optional<std::size_t> DeclaredBodyLimit(const Handler& h, const Request& head) {
  if (auto n = DeclaredBodyLimit(h)) return n;
  // A mounted Router answers for its own routes, so the question passes down through nested
  // routers.
  if (const Router* r = h.target<Router>()) return r->BodyLimit(head);
  return std::nullopt;
}

Response Router::operator()(Request& req) const {
  const State* s = state_.get();
  s->Build();
  // Dispatch sits inside the chain, so the 404 and 405 answers pass through the middlewares too.
  return s->chained(req);
}

}  // namespace http
