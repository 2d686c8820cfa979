#include "httpproxy/httpproxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/log/logger/logger.h"
#include "config/config.h"
#include "testing/logcapture/logcapture.h"
#include "testing/tempdir/tempdir.h"

namespace {

using httpproxy::EnvironmentConfig;
using httpproxy::EnvironmentProxy;
using testing::HasSubstr;
using testing::Not;
using namespace std::chrono_literals;

using testing_support::LogCapture;

std::string Pick(const EnvironmentProxy& p, const std::string& url) {
  auto r = p.ProxyFor(url);
  if (!r) return "error: " + r.error().Message();
  return r->value_or("direct");
}

TEST(EnvironmentProxy, Rules) {
  struct Case {
    EnvironmentConfig env;
    std::string url, want;
  } cases[] = {
      // An https request takes only the https proxy, an http request only the http proxy.
      {{"", "http://sp:3128", ""}, "https://cloud.example.com/x", "http://sp:3128"},
      {{"", "http://sp:3128", ""}, "http://cloud.example.com/x", "direct"},
      {{"http://hp:8080", "", ""}, "https://cloud.example.com/x", "direct"},
      {{"http://hp:8080", "", ""}, "http://cloud.example.com/x", "http://hp:8080"},
      {{"http://hp:8080", "https://sp:443", ""}, "http://a.b/", "http://hp:8080"},
      {{"http://hp:8080", "https://sp:443", ""}, "https://a.b/", "https://sp:443"},
      // No scheme: an http proxy at that address. Other schemes are kept.
      {{"", "sp:3128", ""}, "https://a.b/", "http://sp:3128"},
      {{"", "u:p@sp:3128", ""}, "https://a.b/", "http://u:p@sp:3128"},
      {{"", "socks5://sp:1080", ""}, "https://a.b/", "socks5://sp:1080"},
      // Loopback never goes through a proxy.
      {{"http://hp:1", "http://sp:1", ""}, "http://localhost:8080/", "direct"},
      {{"http://hp:1", "http://sp:1", ""}, "https://127.0.0.1/", "direct"},
      {{"http://hp:1", "http://sp:1", ""}, "https://127.9.9.9:99/", "direct"},
      {{"http://hp:1", "http://sp:1", ""}, "https://[::1]:8443/", "direct"},
      // Domain entries: "d" matches d and its subdomains, ".d" and "*.d" only subdomains.
      {{"", "http://sp:1", "example.com"}, "https://example.com/", "direct"},
      {{"", "http://sp:1", "example.com"}, "https://api.example.com/", "direct"},
      {{"", "http://sp:1", "example.com"}, "https://notexample.com/", "http://sp:1"},
      {{"", "http://sp:1", ".example.com"}, "https://example.com/", "http://sp:1"},
      {{"", "http://sp:1", ".example.com"}, "https://api.example.com/", "direct"},
      {{"", "http://sp:1", "*.example.com"}, "https://api.example.com/", "direct"},
      {{"", "http://sp:1", "*.example.com"}, "https://example.com/", "http://sp:1"},
      {{"", "http://sp:1", " Example.COM , other.org"}, "https://API.example.com/", "direct"},
      {{"", "http://sp:1", "a.org,other.org"}, "https://x.other.org/", "direct"},
      // Ports narrow an entry; the default port of the scheme counts.
      {{"", "http://sp:1", "example.com:8443"}, "https://example.com:8443/", "direct"},
      {{"", "http://sp:1", "example.com:8443"}, "https://example.com/", "http://sp:1"},
      {{"", "http://sp:1", "example.com:443"}, "https://example.com/", "direct"},
      // IP addresses and ranges.
      {{"", "http://sp:1", "192.168.1.5"}, "https://192.168.1.5/", "direct"},
      {{"", "http://sp:1", "192.168.1.5"}, "https://192.168.1.6/", "http://sp:1"},
      {{"", "http://sp:1", "10.0.0.0/8"}, "https://10.20.30.40/", "direct"},
      {{"", "http://sp:1", "10.0.0.0/8"}, "https://11.0.0.1/", "http://sp:1"},
      {{"", "http://sp:1", "192.168.0.0/23"}, "https://192.168.1.200/", "direct"},
      {{"", "http://sp:1", "192.168.0.0/23"}, "https://192.168.2.1/", "http://sp:1"},
      {{"", "http://sp:1", "2001:db8::/32"}, "https://[2001:db8::7]/", "direct"},
      {{"", "http://sp:1", "[2001:db8::1]:443"}, "https://[2001:db8::1]/", "direct"},
      {{"", "http://sp:1", "192.168.1.5:80"}, "https://192.168.1.5/", "http://sp:1"},
      // "*" sends everything direct.
      {{"http://hp:1", "http://sp:1", "*"}, "https://anything.example/", "direct"},
      {{"http://hp:1", "http://sp:1", "*"}, "http://anything.example/", "direct"},
      // Other request schemes have no proxy.
      {{"http://hp:1", "http://sp:1", ""}, "ftp://files.example/", "direct"},
      // A CGI program must not trust HTTP_PROXY (it can come from a request header).
      {{"http://hp:1", "http://sp:1", "", true},
       "http://a.b/",
       "error: refusing to use HTTP_PROXY value in CGI environment"},
      {{"http://hp:1", "http://sp:1", "", true}, "https://a.b/", "http://sp:1"},
  };
  for (const auto& c : cases) {
    EnvironmentProxy p(c.env);
    EXPECT_EQ(Pick(p, c.url), c.want)
        << "http=" << c.env.http_proxy << " https=" << c.env.https_proxy << " no=" << c.env.no_proxy
        << " " << c.url;
  }
}

TEST(EnvironmentProxy, VariablesInBothCases) {
  const char* names[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY",   "https_proxy",
                         "NO_PROXY",   "no_proxy",   "REQUEST_METHOD"};
  std::map<std::string, std::optional<std::string>> saved;
  for (const char* n : names) {
    if (const char* v = std::getenv(n))
      saved[n] = v;
    else
      saved[n] = std::nullopt;
    ::unsetenv(n);
  }
  struct Case {
    std::map<std::string, std::string> vars;
    std::string url, want;
  } cases[] = {
      {{{"HTTPS_PROXY", "http://upper:1"}}, "https://a.b/", "http://upper:1"},
      {{{"https_proxy", "http://lower:1"}}, "https://a.b/", "http://lower:1"},
      {{{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:1"}},
       "https://a.b/",
       "http://upper:1"},
      {{{"HTTP_PROXY", "http://upper:2"}}, "http://a.b/", "http://upper:2"},
      {{{"http_proxy", "http://lower:2"}}, "http://a.b/", "http://lower:2"},
      {{{"HTTP_PROXY", "http://upper:2"}}, "https://a.b/", "direct"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "a.b"}}, "https://a.b/", "direct"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "a.b"}}, "https://a.b/", "direct"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "c.d"}, {"no_proxy", "a.b"}},
       "https://a.b/",
       "http://p:1"},
  };
  for (const auto& c : cases) {
    for (const auto& [k, v] : c.vars) ::setenv(k.c_str(), v.c_str(), 1);
    EnvironmentProxy p(EnvironmentConfig::FromEnvironment());
    std::string vars;
    for (const auto& [k, v] : c.vars) vars += k + "=" + v + " ";
    EXPECT_EQ(Pick(p, c.url), c.want) << vars << c.url;
    for (const auto& [k, v] : c.vars) ::unsetenv(k.c_str());
  }
  for (const auto& [k, v] : saved) {
    if (v) ::setenv(k.c_str(), v->c_str(), 1);
  }
}

// Stands in for config::FileConfig: "NOT_SET" answers empty, ports must be 1..65535.
class FakeSetting : public httpproxy::Setting {
 public:
  explicit FakeSetting(std::string stored = "NOT_SET") : stored(std::move(stored)) {}
  std::string Proxy() override { return stored == "NOT_SET" ? "" : stored; }
  errors::Status UpdateProxy(const std::string& text) override {
    size_t colon = text.rfind(':');
    if (colon != std::string::npos && colon > 5) {
      long port = std::strtol(text.c_str() + colon + 1, nullptr, 10);
      if (port < 1 || port > 65535) return errors::Failf("invalid proxy URL {}", text);
    }
    stored = text;
    ++updates;
    return errors::Ok();
  }
  std::string stored;
  int updates = 0;
};

struct Fixture {
  explicit Fixture(EnvironmentConfig env = {}, std::string stored = "NOT_SET")
      : environment(env), setting(std::make_shared<FakeSetting>(std::move(stored))) {
    httpproxy::Options o;
    o.environment = &environment;
    o.reference_url = "https://store.example/diduZazidozodeS3/";
    handler = httpproxy::Handler::New(setting, o);
  }
  EnvironmentProxy environment;
  std::shared_ptr<FakeSetting> setting;
  std::shared_ptr<httpproxy::Handler> handler;
};

std::string Via(const httpproxy::ProxyFunction& fn, const std::string& url) {
  auto r = fn(url);
  if (!r) return "error: " + r.error().Message();
  return r->value_or("direct");
}

TEST(Handler, ReadConfigurationLogsWhatIsInForce) {
  {
    LogCapture logs;
    Fixture f;
    EXPECT_EQ(f.handler->ProxyURLString(), std::nullopt);
    EXPECT_THAT(
        logs.Lines(),
        testing::Contains("INFO Initialized proxy handler without any proxy being configured"));
  }
  {
    LogCapture logs;
    Fixture f({"", "http://envuser:envsecret@sp:3128", ""});
    EXPECT_EQ(f.handler->ProxyURLString(), "http://envuser:envsecret@sp:3128");
    EXPECT_THAT(logs.Lines(), testing::Contains("INFO Initialized proxy handler to use proxy "
                                                "picked up from environment: "
                                                "http://envuser:xxxxx@sp:3128"));
    EXPECT_THAT(logs.All(), Not(HasSubstr("envsecret")));
  }
  {
    // Only an http proxy: the reference request (https) picks none, plain http still uses it.
    LogCapture logs;
    Fixture f({"http://hp:8080", "", ""});
    EXPECT_EQ(f.handler->ProxyURLString(), std::nullopt);
    EXPECT_EQ(Via(f.handler->ProxyFunc(), "http://device.lan/"), "http://hp:8080");
    EXPECT_THAT(
        logs.Lines(),
        testing::Contains("INFO Initialized proxy handler without any proxy being configured"));
  }
  {
    LogCapture logs;
    Fixture f({}, "http://u:topsecret@127.0.0.1:3128");
    EXPECT_EQ(f.handler->ProxyURLString(), "http://u:topsecret@127.0.0.1:3128");
    EXPECT_EQ(Via(f.handler->ProxyFunc(), "http://localhost/"),
              "http://u:topsecret@127.0.0.1:3128");
    EXPECT_THAT(logs.Lines(), testing::Contains("INFO Initialized proxy handler with explicit "
                                                "configuration: http://u:xxxxx@127.0.0.1:3128"));
    EXPECT_THAT(logs.All(), Not(HasSubstr("topsecret")));
  }
}

TEST(Handler, SetProxyStoresInstallsAndAnnounces) {
  LogCapture logs;
  Fixture f({"", "", "no-proxy.example"});
  auto stream = f.handler->Observe();
  auto fn = f.handler->ProxyFunc();  // made before the change: follows it all the same
  EXPECT_EQ(Via(fn, "https://no-proxy.example/"), "direct");

  timeutil::Time before = timeutil::Time::Now();
  ASSERT_TRUE(f.handler->SetProxy("proxy.lan:3128"));
  EXPECT_EQ(f.setting->stored, "http://proxy.lan:3128");
  EXPECT_EQ(Via(fn, "https://no-proxy.example/"), "http://proxy.lan:3128");
  EXPECT_EQ(Via(fn, "http://127.0.0.1/"), "http://proxy.lan:3128");
  auto e = stream->Next(5s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->OldProxyURL, std::nullopt);
  EXPECT_EQ(e->NewProxyURL, "http://proxy.lan:3128");
  EXPECT_GE(e->Timestamp, before.Add(-1s));

  // The same text again, with or without the scheme: nothing stored, nothing announced.
  ASSERT_TRUE(f.handler->SetProxy("proxy.lan:3128"));
  ASSERT_TRUE(f.handler->SetProxy("http://proxy.lan:3128"));
  EXPECT_EQ(f.setting->updates, 1);
  EXPECT_EQ(stream->TryNext(), std::nullopt);

  // A late observer sees only what comes after it.
  auto late = f.handler->Observe();
  ASSERT_TRUE(f.handler->SetProxy("HTTPS://u:pw@secure.lan:443"));
  EXPECT_EQ(f.setting->stored, "HTTPS://u:pw@secure.lan:443");
  for (auto* s : {stream.get(), late.get()}) {
    auto ev = s->Next(5s);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->OldProxyURL, "http://proxy.lan:3128");
    EXPECT_EQ(ev->NewProxyURL, "HTTPS://u:pw@secure.lan:443");
  }

  // Clearing falls back to the environment (none here).
  ASSERT_TRUE(f.handler->SetProxy(std::nullopt));
  EXPECT_EQ(f.setting->stored, "NOT_SET");
  EXPECT_EQ(Via(fn, "https://a.b/"), "direct");
  e = stream->Next(5s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->OldProxyURL, "HTTPS://u:pw@secure.lan:443");
  EXPECT_EQ(e->NewProxyURL, std::nullopt);

  // Nothing in force and cleared again: no change.
  ASSERT_TRUE(f.handler->SetProxy(""));
  EXPECT_EQ(f.setting->updates, 3);
  EXPECT_EQ(stream->TryNext(), std::nullopt);
  EXPECT_THAT(logs.All(), Not(HasSubstr(":pw@")));
}

TEST(Handler, InvalidProxyChangesNothing) {
  Fixture f({}, "http://old.lan:3128");
  auto stream = f.handler->Observe();
  auto r = f.handler->SetProxy("proxy.lan:65536");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid proxy URL http://proxy.lan:65536");
  EXPECT_EQ(f.setting->stored, "http://old.lan:3128");
  EXPECT_EQ(f.handler->ProxyURLString(), "http://old.lan:3128");
  EXPECT_EQ(stream->TryNext(), std::nullopt);
}

TEST(Handler, ClearingWhileTheEnvironmentNamesTheSameProxy) {
  Fixture f({"", "http://env:1", ""}, "http://explicit:2");
  auto stream = f.handler->Observe();
  ASSERT_TRUE(f.handler->SetProxy("http://env:1"));
  auto e = stream->Next(5s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->NewProxyURL, "http://env:1");
  ASSERT_TRUE(f.handler->SetProxy(""));
  EXPECT_EQ(f.setting->stored, "NOT_SET");
  e = stream->Next(5s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->OldProxyURL, "http://env:1");
  EXPECT_EQ(e->NewProxyURL, "http://env:1");
}

TEST(Handler, SchemeLessStoredTextIsAnHttpProxy) {
  Fixture f({}, "proxy.lan:3128");
  EXPECT_EQ(f.handler->ProxyURLString(), "http://proxy.lan:3128");
}

TEST(Handler, ConcurrentRequestsAndChanges) {
  Fixture f;
  auto fn = f.handler->ProxyFunc();
  std::atomic<bool> bad{false};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&](std::stop_token st) {
      while (!st.stop_requested()) {
        std::string v = Via(fn, "https://a.b/");
        if (v != "direct" && v.rfind("http://p", 0) != 0) bad = true;
      }
    });
  }
  for (int i = 1; i <= 200; ++i) ASSERT_TRUE(f.handler->SetProxy(fmt::format("p{}:{}", i % 3, i)));
  readers.clear();
  EXPECT_FALSE(bad);
}

}  // namespace

namespace {

TEST(Handler, StoresThroughTheConfigurationFile) {
  LogCapture logs;
  testing_support::TempDir dir;
  config::FileConfig fc(dir.str(), config::FileSettings{});
  httpproxy::EnvironmentProxy no_env({});
  httpproxy::Options o;
  o.environment = &no_env;
  auto h = httpproxy::Handler::New(fc, o);
  ASSERT_TRUE(h->SetProxy("u:secret@127.0.0.1:3128"));
  EXPECT_EQ(fc.ProxyURL(), "http://u:secret@127.0.0.1:3128");
  std::ifstream in(dir / config::kConfigFileName);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_THAT(text, HasSubstr("\"http://u:secret@127.0.0.1:3128\""));
  auto bad = h->SetProxy("http://u:secret@127.0.0.1:65536");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), HasSubstr("invalid proxy URL"));
  EXPECT_THAT(bad.error().Message(), Not(HasSubstr("secret")));
  EXPECT_EQ(h->ProxyURLString(), "http://u:secret@127.0.0.1:3128");
  EXPECT_THAT(logs.All(), Not(HasSubstr("secret")));
}

}  // namespace
