// Path router with sub-router mounting and a middleware chain.
//
// Routes: an exact path ("/csr"), or a subtree written "<prefix>/*" ("/*" is every path).
// Mount(prefix, h): a prefix without a trailing "/" ("/query") matches the prefix itself, the
// prefix followed by "/" and every path below it; a prefix with a trailing "/" ("/devices/")
// matches only paths below it. The mounted handler sees Request::route_path set to the rest
// of the path ("/" at least) while Request::path stays unchanged, so a mounted Router matches
// its own routes against the rest. Exact routes win over subtrees; among subtrees and mounts
// the longest prefix wins. Unmatched paths get 404, a path whose routes are all for other
// methods gets 405; HEAD requests are served by GET routes. Middlewares added with Use wrap the
// whole router (unmatched paths too), the first added being the outermost.
//
// A MaxBodySize among the middlewares, on a route, or in a mounted Router is reported by
// BodyLimit (the smallest one on the request's way), so that the server reads no more than
// that (see DeclaredBodyLimit).
//
// Build the router before serving; afterwards it is read-only and may be called from many
// threads. Copies share one route table.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/message.h"

namespace http {

class Router {
 public:
  Router();

  void Use(Middleware m);
  // Any method.
  void Handle(std::string pattern, Handler h);
  void Handle(std::string method, std::string pattern, Handler h);
  void Mount(std::string prefix, Handler h);
  void NotFound(Handler h);

  Response operator()(Request& req) const;
  // The body limit of the MaxBodySize steps that a request with this header would pass.
  std::optional<std::size_t> BodyLimit(const Request& head) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace http
