/*
 * Checks the rules of the HTTP building blocks by calling handlers directly on hand-made requests,
 * with no socket or server involved. A request goes in, and the tests judge the returned status,
 * body and headers, the order in which the steps around a handler ran, or the body limit reported
 * for it. Echo and Req supply handlers and requests shared by several tests. Where a test walks a
 * table, a new rule usually needs just a new row.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include "http/cors.h"

namespace http {
namespace {

// The body holds the name, the full path and the mounted rest, so one string shows which route won
// and what it saw. An unset route_path prints as "-", which tells a direct route from a mounted
// one.
Handler Echo(std::string name) {
  return [name](Request& req) {
    return Response::Text(
        200, name + " " + req.path + " " + (req.route_path.empty() ? "-" : req.route_path));
  };
}

Request Req(std::string method, std::string path) {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  return r;
}

TEST(Router, MountPrefixesAndRoutes) {
  Router sub;
  sub.Handle("/", Echo("query"));
  Router devices;
  devices.Handle("/*", Echo("proxy"));
  Router prov;
  // Limited to POST so that GET /prov/csr finds the path but not the method: the 405 has to come
  // out of the sub-router and through the root unchanged.
  prov.Handle("POST", "/csr", Echo("csr"));
  prov.Handle("/info", Echo("info"));

  Router root;
  root.Mount("/query", sub);
  // The slash that ends the prefix still begins the rest: "/devices/abc/x.cgi" reaches the
  // sub-router as "/abc/x.cgi", while "/devices" without the slash is no match and gets 404.
  root.Mount("/devices/", devices);
  root.Mount("/prov", prov);

  struct Case {
    std::string method, path;
    int status;
    std::string body;
  } cases[] = {
      {"POST", "/query", 200, "query /query /"},
      {"POST", "/query/", 200, "query /query/ /"},
      {"POST", "/query/a/b", 404, "404 page not found\n"},  // the sub-router has only "/"
      {"GET", "/devices", 404, "404 page not found\n"},
      {"GET", "/devices/", 200, "proxy /devices/ /"},
      {"GET", "/devices/abc/x.cgi", 200, "proxy /devices/abc/x.cgi /abc/x.cgi"},
      {"POST", "/prov/csr", 200, "csr /prov/csr /csr"},
      {"GET", "/prov/csr", 405, "Method Not Allowed\n"},
      {"GET", "/prov/info", 200, "info /prov/info /info"},
      {"GET", "/queryx", 404, "404 page not found\n"},
      {"GET", "/", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    Request r = Req(c.method, c.path);
    Response res = root(r);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.path;
    // The router writes route_path into the caller's request, so it must put the old value back,
    // also after a 404 or 405; otherwise code running after the mount would see the rest of the
    // path.
    EXPECT_EQ(r.route_path, "") << "restored after the mount";
  }
}

// The candidates overlap on purpose: "/a/b" fits both subtrees and the exact route, which wins,
// and "/a/b/c/d" fits both subtrees and the mount, whose prefix is the longest. Only the mount
// sets route_path, hence the "-" in the other bodies.
TEST(Router, ExactBeatsSubtreeAndLongestPrefixWins) {
  Router r;
  r.Handle("/*", Echo("all"));
  r.Handle("/a/*", Echo("a"));
  r.Handle("/a/b", Echo("ab"));
  r.Mount("/a/b/c", Echo("abc"));
  auto body = [&](std::string p) {
    Request q = Req("GET", p);
    return r(q).body;
  };
  EXPECT_EQ(body("/x"), "all /x -");
  EXPECT_EQ(body("/a/x"), "a /a/x -");
  EXPECT_EQ(body("/a/b"), "ab /a/b -");
  EXPECT_EQ(body("/a/b/c/d"), "abc /a/b/c/d /d");
}

TEST(Router, MiddlewaresRunInListOrderAroundUnmatchedPathsToo) {
  std::vector<std::string> trace;
  // Builds a middleware that records entry as "name>" and exit as "<name". The name is copied into
  // each layer because the lambdas outlive the call, while trace is held by reference and has to
  // outlive the router.
  auto mark = [&trace](std::string name) -> Middleware {
    return [&trace, name](Handler next) -> Handler {
      return [&trace, name, next](Request& req) {
        trace.push_back(name + ">");
        Response res = next(req);
        trace.push_back("<" + name);
        return res;
      };
    };
  };
  Router r;
  r.Use(mark("outer"));
  r.Use(mark("inner"));
  r.Handle("/x", [&trace](Request&) {
    trace.push_back("handler");
    return Response{};
  });
  Request q = Req("GET", "/x");
  r(q);
  EXPECT_EQ(trace, (std::vector<std::string>{"outer>", "inner>", "handler", "<inner", "<outer"}));
  trace.clear();
  // The 404 is produced inside the chain, so both middlewares still see the request go in and the
  // response come out; only the "handler" entry is absent.
  Request missing = Req("GET", "/nope");
  EXPECT_EQ(r(missing).status, 404);
  EXPECT_EQ(trace, (std::vector<std::string>{"outer>", "inner>", "<inner", "<outer"}));
}

// The limit is inclusive: 1 << 20 = 1048576 bytes are read whole, and one byte more makes ReadBody
// fail.
TEST(MaxBodySize, CutsAtTheLimitAndReadFails) {
  Handler read = [](Request& req) {
    auto body = req.ReadBody();
    if (!body) return Response::Text(413, body.error().Message());
    return Response::Text(200, std::to_string(body->size()));
  };
  Handler h = MaxBodySize(1 << 20)(read);
  Request exact = Req("POST", "/");
  exact.body.assign(1 << 20, 'a');
  EXPECT_EQ(h(exact).body, "1048576");
  Request over = Req("POST", "/");
  over.body.assign((1 << 20) + 1, 'a');
  Response res = h(over);
  EXPECT_EQ(res.status, 413);
  EXPECT_EQ(res.body, "http: request body too large");
  // The surplus byte is gone from the request itself: 1048577 bytes went in and 1048576 remain,
  // although the read reported an error.
  EXPECT_EQ(over.body.size(), 1u << 20);
}

// The scheme name matches in either case, and the first colon ends the user, so a password may
// hold colons ("a:b"). Empty user and password are valid; a missing colon, bad padding or another
// scheme gives no credentials.
TEST(Request, BasicAuth) {
  struct Case {
    std::string header;
    bool ok;
    std::string user, password;
  } cases[] = {
      {"Basic cm9vdDoxMjM0", true, "root", "1234"}, {"basic cm9vdDoxMjM0", true, "root", "1234"},
      {"Basic cm9vdDo=", true, "root", ""},         {"Basic Og==", true, "", ""},
      {"Basic cm9vdDphOmI=", true, "root", "a:b"},  {"Basic cm9vdA==", false, "", ""},  // no colon
      {"Basic cm9vdDoxMjM0=", false, "", ""},  // bad padding
      {"Bearer cm9vdDoxMjM0", false, "", ""},       {"Basic", false, "", ""},
  };
  for (const auto& c : cases) {
    Request r;
    r.headers.Set("authorization", c.header);
    auto creds = r.BasicAuth();
    ASSERT_EQ(creds.has_value(), c.ok) << c.header;
    if (creds) {
      EXPECT_EQ(creds->user, c.user);
      EXPECT_EQ(creds->password, c.password);
    }
  }
  EXPECT_FALSE(Request{}.BasicAuth());
}

// Names compare without regard to case in every operation. Get returns the first of several
// values, Values keeps the order of adding, and Set replaces all of them with one.
TEST(Headers, CaseInsensitive) {
  Headers h;
  h.Add("X-A", "1");
  h.Add("x-a", "2");
  EXPECT_EQ(h.Get("X-a"), "1");
  EXPECT_EQ(h.Values("x-A"), (std::vector<std::string>{"1", "2"}));
  h.Set("X-A", "3");
  EXPECT_EQ(h.Values("x-a"), std::vector<std::string>{"3"});
  h.Del("X-a");
  EXPECT_FALSE(h.Has("x-a"));
}

// Expected on every response that passes through Cors, not just on the answer to OPTIONS.
const Headers::Field kCorsFields[] = {
    {"Access-Control-Allow-Methods", "POST, GET, OPTIONS, DELETE"},
    {"Access-Control-Allow-Headers", "Content-Type, X-Tarn-User-Permission"},
    {"Access-Control-Allow-Credentials", "true"},
    {"Access-Control-Max-Age", "86400"},
};

TEST(Cors, HeadersAndOptionsShortCircuit) {
  int reached = 0;
  Handler inner = [&reached](Request&) {
    ++reached;
    return Response::Text(201, "inner");
  };
  // The OPTIONS request is answered with 200 and an empty body without reaching inner, yet that
  // answer must carry the CORS fields as well. The method compare is case-sensitive, so "options"
  // goes on to inner.
  Handler h = Chain({Cors, Options}, inner);
  struct Case {
    std::string method, origin;
    bool has_origin;
    int status;
    std::string body;
    int reached;
  } cases[] = {
      {"GET", "https://page.example", true, 201, "inner", 1},
      {"GET", "", false, 201, "inner", 1},
      {"OPTIONS", "https://page.example", true, 200, "", 0},
      {"options", "", false, 201, "inner", 1},  // not a preflight
  };
  for (const auto& c : cases) {
    reached = 0;
    Request r = Req(c.method, "/any/path");
    if (c.has_origin) r.headers.Set("Origin", c.origin);
    Response res = h(r);
    EXPECT_EQ(res.status, c.status) << c.method;
    EXPECT_EQ(res.body, c.body) << c.method;
    EXPECT_EQ(reached, c.reached) << c.method;
    // Presence is checked apart from the value, because a request without Origin expects the field
    // to be there with an empty value.
    ASSERT_TRUE(res.headers.Has("Access-Control-Allow-Origin"));
    EXPECT_EQ(res.headers.Get("Access-Control-Allow-Origin"), c.origin);
    for (const auto& [name, value] : kCorsFields) EXPECT_EQ(res.headers.Get(name), value) << name;
    EXPECT_EQ(res.headers.Values("Vary"), std::vector<std::string>{"Origin"}) << c.method;
  }
}

// "Origin" is added as a separate value only when the handler's Vary does not cover it yet. A
// mention inside a comma list counts in any case, and "*" already stands for every header.
TEST(Cors, VaryOriginJoinsTheHandlersVary) {
  struct Case {
    std::vector<std::string> handler_vary, want;
  } cases[] = {
      {{"Accept-Encoding"}, {"Accept-Encoding", "Origin"}},
      {{"accept-encoding, origin"}, {"accept-encoding, origin"}},
      {{"*"}, {"*"}},
  };
  for (const auto& c : cases) {
    Handler h = Cors([&c](Request&) {
      Response res = Response::Text(200, "x");
      for (const auto& v : c.handler_vary) res.headers.Add("Vary", v);
      return res;
    });
    Request r = Req("GET", "/");
    r.headers.Set("Origin", "https://page.example");
    EXPECT_EQ(h(r).headers.Values("Vary"), c.want) << c.handler_vary[0];
  }
}

// Limits add up along the path and the smallest wins: "/query/" passes 1000 in the root and 500 in
// the mount, giving 500. With no limit on the way the result is nullopt, not zero.
TEST(Router, BodyLimitIsTheSmallestOnTheRequestsWay) {
  Handler ok = [](Request&) { return Response{}; };
  Router inner;
  inner.Use(MaxBodySize(500));
  inner.Handle("/", ok);
  Router root;
  root.Use(Cors);
  // The limit sits inside a hand-written middleware here, so it has to be found through the
  // handler that the lambda returns.
  root.Use([](Handler next) {
    return MaxBodySize(1000)(std::move(next));
  });  // as MaxPostBodySizeAllowed
  root.Mount("/query", inner);
  root.Handle("POST", "/small", MaxBodySize(10)(ok));
  root.Handle("/plain", ok);
  Router bare;
  bare.Handle("/x", ok);
  bare.Handle("/y", MaxBodySize(7)(ok));
  struct Case {
    const Router* router;
    std::string method, path;
    std::optional<std::size_t> want;
  } cases[] = {
      {&root, "POST", "/query/", 500},     {&root, "POST", "/small", 10},
      {&root, "GET", "/small", 1000},  // 405 from the router itself
      {&root, "POST", "/plain", 1000},     {&root, "POST", "/unknown", 1000},
      {&bare, "POST", "/x", std::nullopt}, {&bare, "POST", "/y", 7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.router->BodyLimit(Req(c.method, c.path)), c.want) << c.method << " " << c.path;
    // A router wrapped in a plain Handler must report the same limit as the router asked directly.
    EXPECT_EQ(DeclaredBodyLimit(Handler(*c.router), Req(c.method, c.path)), c.want) << c.path;
  }
  EXPECT_EQ(DeclaredBodyLimit(ok, Req("POST", "/")), std::nullopt);
}

}  // namespace
}  // namespace http
