/*
 * Turns proxy variables into a decision per request URL. The constructor parses the two proxy
 * values and sorts the NO_PROXY entries into IP, CIDR and domain matchers; ProxyFor then picks a
 * proxy by scheme, fills in the default port and lets UseProxy test the host against those
 * matchers. Both sides go through ParseIP and lower-casing, so they can be compared byte for byte.
 */
#include "httpproxy/environment.h"

#include <arpa/inet.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "base/text/text.h"

namespace httpproxy {

namespace {

// An upper-case variable that is set but empty counts as absent and lets the lower-case one
// decide.
std::string Getenv(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v != nullptr && *v != '\0') return v;
  if (const char* v = std::getenv(lower); v != nullptr) return v;
  return "";
}

bool ProxyScheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "socks5" || scheme == "socks5h";
}

bool ParsesWithHost(const std::string& text, std::string* scheme = nullptr) {
  auto u = boost::urls::parse_uri(text);
  if (!u || u->host().empty()) return false;
  if (scheme != nullptr) *scheme = text::ToLower(u->scheme());
  return true;
}

// A bogus value or one without a usable scheme is tried again as "http://" + value.
std::optional<std::string> ParseProxy(const std::string& value) {
  if (value.empty()) return std::nullopt;
  std::string scheme;
  if (ParsesWithHost(value, &scheme) && ProxyScheme(scheme)) return value;
  std::string prefixed = "http://" + value;
  if (ParsesWithHost(prefixed)) return prefixed;
  return std::nullopt;
}

// 4 bytes for IPv4 (also when written as IPv4-mapped IPv6), 16 for IPv6, empty for no IP.
std::vector<unsigned char> ParseIP(std::string_view text) {
  std::string s(text);
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return {buf, buf + 4};
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(buf, kMapped, 12) == 0) return {buf + 12, buf + 16};
    return {buf, buf + 16};
  }
  return {};
}

bool IsLoopback(const std::vector<unsigned char>& ip) {
  if (ip.size() == 4) return ip[0] == 127;
  static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip.size() == 16 && std::memcmp(ip.data(), kLoop, 16) == 0;
}

// Brackets stay on the host: "[::1]:80" gives "[::1]" and "80". Text without a port, or with
// several colons outside brackets such as "::1", returns false with the outputs untouched, and the
// caller takes it whole as a host. The results are views into s.
bool SplitHostPort(std::string_view s, std::string_view* host, std::string_view* port) {
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') {
      return false;
    }
    *host = s.substr(0, close + 1);
    *port = s.substr(close + 2);
    return true;
  }
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos || s.find(':') != colon) return false;
  *host = s.substr(0, colon);
  *port = s.substr(colon + 1);
  return true;
}

}  // namespace

EnvironmentConfig EnvironmentConfig::FromEnvironment() {
  EnvironmentConfig c;
  c.http_proxy = Getenv("HTTP_PROXY", "http_proxy");
  c.https_proxy = Getenv("HTTPS_PROXY", "https_proxy");
  c.no_proxy = Getenv("NO_PROXY", "no_proxy");
  const char* method = std::getenv("REQUEST_METHOD");
  c.cgi = method != nullptr && *method != '\0';
  return c;
}

// Entries are split at commas, trimmed and lower-cased once here. Empty entries are skipped, and
// the order of the others doesn't affect the outcome, since a match of any kind means a direct
// connection.
EnvironmentProxy::EnvironmentProxy(const EnvironmentConfig& config)
    : http_proxy_(ParseProxy(config.http_proxy)),
      https_proxy_(ParseProxy(config.https_proxy)),
      cgi_(config.cgi) {
  std::string_view list = config.no_proxy;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string p = text::ToLower(text::TrimSpace(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (p.empty()) continue;
    if (p == "*") {
      // Later entries no longer matter, since UseProxy tests this flag before it looks at the
      // matchers.
      all_direct_ = true;
      return;
    }
    // CIDR ranges.
    if (size_t slash = p.find('/'); slash != std::string::npos) {
      auto net = ParseIP(std::string_view(p).substr(0, slash));
      std::string bits_text = p.substr(slash + 1);
      bool digits = !bits_text.empty() && bits_text.size() <= 3 &&
                    std::all_of(bits_text.begin(), bits_text.end(),
                                [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
      int bits = digits ? std::atoi(bits_text.c_str()) : -1;
      bool v4_text = p.find(':') == std::string::npos;
      if (!net.empty() && bits >= 0 && bits <= (v4_text ? 32 : 128)) {
        if (net.size() == 4 && !v4_text) bits -= 96;  // IPv4-mapped written in IPv6 form
        if (bits >= 0) cidr_matchers_.push_back({net, bits});
      }
      // An entry with a slash ends here even when it is no valid range; it isn't tried as a host
      // name.
      continue;
    }
    std::string_view phost, pport;
    if (SplitHostPort(p, &phost, &pport)) {
      if (phost.empty()) continue;
      // ParseIP doesn't accept brackets, so they come off before the address test.
      if (phost.front() == '[' && phost.back() == ']') phost = phost.substr(1, phost.size() - 2);
    } else {
      phost = p;
      pport = {};
    }
    if (auto ip = ParseIP(phost); !ip.empty()) {
      ip_matchers_.push_back({ip, std::string(pport)});
      continue;
    }
    if (phost.empty()) continue;
    if (phost.substr(0, 2) == "*.") phost.remove_prefix(1);
    DomainMatch m;
    m.port = std::string(pport);
    // "example.com" becomes ".example.com" with match_host set and covers the domain and its
    // subdomains; ".example.com" and "*.example.com" cover subdomains alone.
    if (phost.front() != '.') {
      m.match_host = true;
      m.host = "." + std::string(phost);
    } else {
      m.host = std::string(phost);
    }
    domain_matchers_.push_back(std::move(m));
  }
}

// Expects a lower-case host without IPv6 brackets and a port already filled in, as ProxyFor
// supplies them. Loopback is tested first, and the first match ends the search with false.
bool EnvironmentProxy::UseProxy(std::string_view host, std::string_view port) const {
  if (host == "localhost") return false;
  auto ip = ParseIP(host);
  if (!ip.empty() && IsLoopback(ip)) return false;
  if (all_direct_) return false;
  std::string h = text::ToLower(text::TrimSpace(host));
  if (!ip.empty()) {
    for (const auto& m : ip_matchers_) {
      if (m.ip == ip && (m.port.empty() || m.port == port)) return false;
    }
    for (const auto& m : cidr_matchers_) {
      if (m.net.size() != ip.size()) continue;
      int bits = m.bits;
      size_t i = 0;
      bool in = true;
      for (; bits >= 8; bits -= 8, ++i) {
        if (m.net[i] != ip[i]) in = false;
      }
      if (in && bits > 0) {
        unsigned char mask = static_cast<unsigned char>(0xff << (8 - bits));
        in = (m.net[i] & mask) == (ip[i] & mask);
      }
      if (in) return false;
    }
  }
  for (const auto& m : domain_matchers_) {
    // The leading dot in m.host makes the suffix start at a label: "a.example.com" matches
    // ".example.com", "badexample.com" does not.
    bool suffix = h.size() >= m.host.size() &&
                  h.compare(h.size() - m.host.size(), m.host.size(), m.host) == 0;
    if (suffix || (m.match_host && h == std::string_view(m.host).substr(1))) {
      if (m.port.empty() || m.port == port) return false;
    }
  }
  return true;
}

// A scheme other than http or https leaves the pointer null and yields a direct connection.
errors::Result<std::optional<std::string>> EnvironmentProxy::ProxyFor(
    std::string_view request_url) const {
  auto u = boost::urls::parse_uri(request_url);
  if (!u) return errors::Failf("invalid request URL: {}", u.error().message());
  std::string scheme = text::ToLower(u->scheme());
  const std::optional<std::string>* proxy = nullptr;
  if (scheme == "https") {
    proxy = &https_proxy_;
  } else if (scheme == "http") {
    proxy = &http_proxy_;
    // This comes before the NO_PROXY and loopback tests, so under CGI even an http request to
    // localhost fails when an http proxy is set.
    if (proxy->has_value() && cgi_) {
      return errors::Fail("refusing to use HTTP_PROXY value in CGI environment");
    }
  }
  if (proxy == nullptr || !proxy->has_value()) return std::optional<std::string>();
  // For IPv6 the address is taken without its brackets, which ParseIP would reject.
  std::string host = u->host_type() == boost::urls::host_type::ipv6 ? std::string(u->host_address())
                                                                    : text::ToLower(u->host());
  std::string port = u->port();
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  if (!UseProxy(host, port)) return std::optional<std::string>();
  return *proxy;
}

const EnvironmentProxy& ProcessEnvironmentProxy() {
  // A function-local static is initialised once, even when several threads make the first call
  // together.
  static const EnvironmentProxy proxy(EnvironmentConfig::FromEnvironment());
  return proxy;
}

}  // namespace httpproxy
