// The proxy named by the process environment, with the conventional rules:
// HTTPS_PROXY for https requests, HTTP_PROXY for http requests (never one for the other),
// NO_PROXY naming hosts, domains, IP addresses and CIDR ranges that go direct, and loopback
// hosts always direct. Upper-case names win over lower-case ones; a value without a scheme is
// the address of an http proxy. Immutable after construction, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"

namespace httpproxy {

struct EnvironmentConfig {
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;
  // Running as a CGI program (REQUEST_METHOD set): HTTP_PROXY may come from a request header.
  bool cgi = false;

  // Reads HTTP_PROXY/http_proxy, HTTPS_PROXY/https_proxy, NO_PROXY/no_proxy, REQUEST_METHOD.
  static EnvironmentConfig FromEnvironment();
};

class EnvironmentProxy {
 public:
  explicit EnvironmentProxy(const EnvironmentConfig& config);

  // The proxy URL for a request to this URL, or none for a direct connection.
  errors::Result<std::optional<std::string>> ProxyFor(std::string_view request_url) const;

 private:
  struct IpMatch {
    std::vector<unsigned char> ip;  // 4 or 16 bytes
    std::string port;
  };
  struct CidrMatch {
    std::vector<unsigned char> net;
    int bits = 0;
  };
  struct DomainMatch {
    std::string host;  // with leading "."
    std::string port;
    bool match_host = false;
  };
  bool UseProxy(std::string_view host, std::string_view port) const;

  std::optional<std::string> http_proxy_;
  std::optional<std::string> https_proxy_;
  bool cgi_ = false;
  bool all_direct_ = false;
  std::vector<IpMatch> ip_matchers_;
  std::vector<CidrMatch> cidr_matchers_;
  std::vector<DomainMatch> domain_matchers_;
};

// The process's environment proxy, read from the environment once, at the first call; later
// changes of the environment have no effect. Call it early in the start-up.
const EnvironmentProxy& ProcessEnvironmentProxy();

}  // namespace httpproxy
