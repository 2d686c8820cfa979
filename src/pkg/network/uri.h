// Host and port of a URL, for answering a datagram's sender. Stateless; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace network {

// The URL's host (IPv6 without brackets) and port: the URL's own port when it is a decimal
// number, else 443 for "https" (any case), else 80. Text that is no URL gives ("0.0.0.0", 0).
std::pair<std::string, int> ParseURIHostAndPort(std::string_view uri);

// ParseURIHostAndPort of "http://" + address ("a.b.c.d:port").
std::pair<std::string, int> ParseAddressHostAndPort(std::string_view address);

}  // namespace network
