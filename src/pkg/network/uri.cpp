/*
 * Turns URL text into a host and a port with Boost.URL, filling in a default where the port is
 * absent or unusable; a bare address takes the same path once a scheme is put in front of it.
 */
#include "pkg/network/uri.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cctype>
#include <charconv>

namespace network {

std::pair<std::string, int> ParseURIHostAndPort(std::string_view uri) {
  auto u = boost::urls::parse_uri_reference(uri);
  if (!u) return {"0.0.0.0", 0};
  std::string host(u->encoded_host());
  if (u->host_type() == boost::urls::host_type::ipv6 && host.size() >= 2 && host.front() == '[') {
    host = host.substr(1, host.size() - 2);
  }
  std::string_view port = u->port();
  if (!port.empty() && std::all_of(port.begin(), port.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
      })) {
    int p = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (ec == std::errc() && ptr == port.data() + port.size()) return {host, p};
  }
  std::string scheme(u->scheme());
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return {host, scheme == "https" ? 443 : 80};
}

std::pair<std::string, int> ParseAddressHostAndPort(std::string_view address) {
  return ParseURIHostAndPort("http://" + std::string(address));
}

}  // namespace network
