/*
 * Checks the proxied client against real loopback servers: an origin that answers "origin" and a
 * raw proxy that answers "proxy", so the response body tells which route a request took. One
 * client object is kept while the handler's setting changes, which shows that the route is picked
 * per request.
 */
#include "httpproxy/client.h"

#include <gtest/gtest.h>

#include "http/server.h"
#include "httpclient/rawserver_test.h"

namespace {

class StoredSetting : public httpproxy::Setting {
 public:
  // The marker is turned into empty text because the handler reads empty as no explicit proxy,
  // while it writes NOT_SET when one is removed.
  std::string Proxy() override { return stored == "NOT_SET" ? "" : stored; }
  errors::Status UpdateProxy(const std::string& text) override {
    stored = text;
    return errors::Ok();
  }
  std::string stored = "NOT_SET";
};

std::unique_ptr<http::Server> Serve(std::string name) {
  auto s = http::Server::Listen(
      {}, [name](http::Request& r) { return http::Response::Text(200, name + " " + r.target); });
  EXPECT_TRUE(s) << s.error().Message();
  return std::move(*s);
}

TEST(ProxiedClient, EveryRequestFollowsTheCurrentSetting) {
  auto origin = Serve("origin");
  // A proxy is sent the absolute URL as the request target.
  http::client::rawtest::RawServer proxy([](const http::client::rawtest::RawRequest& r) {
    std::string body = "proxy " + r.target;
    return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
  });
  // An empty configuration keeps proxy variables of the machine running the test out of the
  // result.
  httpproxy::EnvironmentProxy no_env({});
  httpproxy::Options o;
  o.environment = &no_env;
  auto handler = httpproxy::Handler::New(std::make_shared<StoredSetting>(), o);
  httpproxy::ProxiedClient client({.timeout = std::chrono::seconds(30)}, handler->ProxyFunc());

  std::string url = fmt::format("http://127.0.0.1:{}/x", origin->Port());
  auto direct = client.Do({.url = url});
  ASSERT_TRUE(direct) << direct.error().Message();
  EXPECT_EQ(direct->body, "origin /x");

  // The origin is a loopback address, which the environment rules send direct; an explicit proxy
  // has no such exception and still gets the request.
  ASSERT_TRUE(handler->SetProxy(fmt::format("127.0.0.1:{}", proxy.port())));
  auto via = client.Do({.url = url});
  ASSERT_TRUE(via) << via.error().Message();
  EXPECT_EQ(via->body, "proxy " + url);

  ASSERT_TRUE(handler->SetProxy(std::nullopt));
  auto again = client.Do({.url = url});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "origin /x");
}

TEST(ProxiedClient, FailingProxyFunctionFailsTheRequest) {
  httpproxy::ProxiedClient client(
      {}, [](std::string_view) -> errors::Result<std::optional<std::string>> {
        return errors::Fail("bad proxy http://u:secret@h:1");
      });
  // ClientFor fails before a client is built, so nothing connects to port 1.
  auto r = client.Do({.url = "http://127.0.0.1:1/"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Get \"http://127.0.0.1:1/\": bad proxy http://u:xxxxx@h:1");
}

}  // namespace
