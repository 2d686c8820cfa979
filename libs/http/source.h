// The key under which limits count a client: an IPv4 address as it is, an IPv6 address as its
// /64 ("2001:db8:1:2::/64", one host usually holds a whole /64), an IPv4-mapped IPv6 address
// as the IPv4 address; brackets and a zone are dropped; other text stays as it is.
#pragma once

#include <string>
#include <string_view>

namespace http {

std::string SourceKey(std::string_view remote_address);

}  // namespace http
