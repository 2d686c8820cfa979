/*
 * Parses the address text and, for IPv6, prints it back from the parsed bytes, so that different
 * spellings of one network share a key.
 */
#include "http/source.h"

#include <arpa/inet.h>

#include <cstring>

namespace http {

std::string SourceKey(std::string_view remote_address) {
  std::string a(remote_address);
  if (a.size() > 1 && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
  if (auto zone = a.find('%'); zone != std::string::npos) a.resize(zone);
  unsigned char b[16];
  if (::inet_pton(AF_INET, a.c_str(), b) == 1) return a;
  if (::inet_pton(AF_INET6, a.c_str(), b) != 1) return std::string(remote_address);
  char text[INET6_ADDRSTRLEN];
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, kMapped, sizeof kMapped) == 0) {
    ::inet_ntop(AF_INET, b + 12, text, sizeof text);
    return text;
  }
  // "2001:db8::1" and "2001:db8::2" both become "2001:db8::/64".
  std::memset(b + 8, 0, 8);
  ::inet_ntop(AF_INET6, b, text, sizeof text);
  return std::string(text) + "/64";
}

}  // namespace http
