/*
 * Keeps one current proxy function and swaps it when the setting changes. ReadConfiguration and
 * SetProxy install either a fixed function or the environment's, and the function handed out by
 * ProxyFunc looks up the current one under lock_ at each call. SetProxy also compares the proxies
 * in force before and after, and publishes the change to observers.
 */
#include "httpproxy/httpproxy.h"

#include <boost/url/parse.hpp>
#include <cctype>

#include "base/log/log.h"

namespace httpproxy {

namespace {

constexpr std::string_view kNotSet = "NOT_SET";

// The prefix must be lower-case, since just s is folded.
bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

errors::Result<ProxyFunction> FixedProxyFunction(const std::string& proxy) {
  auto u = boost::urls::parse_uri_reference(proxy);
  if (!u) {
    return errors::Failf("invalid proxy URL {}: {}", text::MaskURLPassword(proxy),
                         u.error().message());
  }
  std::string url = proxy;
  // "host:3128" or "//host:3128" carry no usable scheme: such a proxy speaks plain http.
  if (!HasPrefixFold(proxy, "http://") && !HasPrefixFold(proxy, "https://") &&
      !HasPrefixFold(proxy, "socks5://") && !HasPrefixFold(proxy, "socks5h://")) {
    url = "http://" + (proxy.substr(0, 2) == "//" ? proxy.substr(2) : proxy);
    if (!boost::urls::parse_uri(url)) {
      return errors::Failf("invalid proxy URL {}", text::MaskURLPassword(proxy));
    }
  }
  // The request URL is ignored, so neither NO_PROXY nor the loopback exception applies to an
  // explicit proxy.
  return ProxyFunction([url](std::string_view) -> errors::Result<std::optional<std::string>> {
    return std::optional<std::string>(url);
  });
}

Handler::Handler(Key, std::shared_ptr<Setting> setting, Options options)
    : file_config_(std::move(setting)), options_(std::move(options)) {
  if (options_.environment == nullptr) options_.environment = &ProcessEnvironmentProxy();
}

std::shared_ptr<Handler> Handler::New(std::shared_ptr<Setting> setting, Options options) {
  auto h = std::make_shared<Handler>(Key{}, std::move(setting), std::move(options));
  h->ReadConfiguration();
  return h;
}

ProxyFunction Handler::EnvironmentFunction() const {
  // The function holds a bare pointer, so a caller's EnvironmentProxy must outlive its use by the
  // handler.
  const EnvironmentProxy* env = options_.environment;
  return [env](std::string_view url) { return env->ProxyFor(url); };
}

void Handler::ReadConfiguration() {
  std::string explicit_proxy = file_config_->Proxy();
  if (!explicit_proxy.empty()) {
    auto fn = FixedProxyFunction(explicit_proxy);
    if (fn) {
      {
        std::lock_guard l(lock_);
        proxy_function_ = std::move(*fn);
      }
      logging::Infof("Initialized proxy handler with explicit configuration: {}",
                     text::MaskURLPassword(explicit_proxy));
      return;
    }
    // The configuration let it pass, but it is no URL: the environment decides.
    logging::Warnf("{}", fn.error().Message());
  }
  {
    std::lock_guard l(lock_);
    proxy_function_ = EnvironmentFunction();
  }
  // ProxyURL takes lock_ itself, and the mutex isn't recursive, so the block above has to end
  // first.
  if (auto picked = ProxyURL()) {
    logging::Infof("Initialized proxy handler to use proxy picked up from environment: {}",
                   text::MaskURLPassword(*picked));
  } else {
    logging::Infof("Initialized proxy handler without any proxy being configured");
  }
}

ProxyFunction Handler::ProxyFunc() {
  // A weak pointer lets clients keep the function without keeping the handler alive; calls made
  // after it is gone fail. During a call self holds the handler, and the lock, declared later, is
  // released before self lets go.
  std::weak_ptr<Handler> weak = weak_from_this();
  return [weak](std::string_view url) -> errors::Result<std::optional<std::string>> {
    auto self = weak.lock();
    if (!self) return errors::Fail("proxy handler is gone");
    std::lock_guard l(self->lock_);
    return self->proxy_function_(url);
  };
}

// The caller must hold lock_. SetProxy uses this to read the result while it still has the lock.
// An error from the function is reported as no proxy.
std::optional<std::string> Handler::ProxyURLLocked() {
  if (!proxy_function_) return std::nullopt;
  auto r = proxy_function_(options_.reference_url);
  if (!r) return std::nullopt;
  return *r;
}

std::optional<std::string> Handler::ProxyURL() {
  std::lock_guard l(lock_);
  return ProxyURLLocked();
}

errors::Status Handler::SetProxy(std::optional<std::string_view> proxy) {
  // Held from reading the old proxy to publishing, so events leave in the order of the changes and
  // each old value matches the state it replaced.
  std::lock_guard w(write_lock_);
  std::optional<std::string> old = ProxyURL();
  std::string wanted;
  if (!proxy || proxy->empty()) {
    wanted = kNotSet;
  } else if (HasPrefixFold(*proxy, "http://") || HasPrefixFold(*proxy, "https://")) {
    wanted = *proxy;
  } else {
    wanted = "http://" + std::string(*proxy);
  }
  // The comparison uses the proxy in force, not the stored text: clearing when no proxy is in
  // force stores nothing and sends no event.
  if ((!old && wanted == kNotSet) || (old && *old == wanted)) return errors::Ok();

  std::optional<std::string> now;
  {
    std::lock_guard l(lock_);
    // Storing comes first, so a refused text returns before the function in force is touched.
    if (auto st = file_config_->UpdateProxy(wanted); !st) return st;
    if (wanted == kNotSet) {
      proxy_function_ = EnvironmentFunction();
    } else if (auto fn = FixedProxyFunction(wanted)) {
      proxy_function_ = std::move(*fn);
    } else {
      // The configuration accepted a text that is no URL: the environment decides.
      logging::Warnf("{}", fn.error().Message());
      proxy_function_ = EnvironmentFunction();
    }
    // Read back rather than copied from wanted: after NOT_SET this is whatever the environment
    // picks for the reference URL, possibly none.
    now = ProxyURLLocked();
  }
  // Published after the new function is in place, so a reacting request already uses it.
  observer_.Publish(ProxyEvent{now, old, timeutil::Time::Now().UTC()});
  return errors::Ok();
}

}  // namespace httpproxy
