#include "pkg/validators/validators.h"

#include <arpa/inet.h>
#include <re2/re2.h>

#include <string>

namespace validators {

namespace {

// Four decimal fields of at most three digits, 0-255, a lone "0" being the only field that may
// start with a zero: leading zeros are refused because some parsers read them as octal.
bool IsDottedDecimal(std::string_view s) {
  int fields = 0;
  while (true) {
    size_t n = 0;
    int value = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
      value = value * 10 + (s[n] - '0');
      if (++n > 3) return false;
    }
    if (n == 0 || value > 255 || (n > 1 && s[0] == '0')) return false;
    ++fields;
    s.remove_prefix(n);
    if (s.empty()) return fields == 4;
    if (s[0] != '.' || fields == 4) return false;
    s.remove_prefix(1);
  }
}

}  // namespace

bool IsValidIP(std::string_view s) {
  if (s.find(':') == std::string_view::npos) return IsDottedDecimal(s);
  // inet_pton takes no zone ("%eth0") and checks any dotted IPv4 tail the same strict way.
  if (s.find('\0') != std::string_view::npos) return false;  // would cut the C text short
  const std::string z(s);
  in6_addr addr{};
  return ::inet_pton(AF_INET6, z.c_str(), &addr) == 1;
}

bool IsValidSerial(std::string_view s) {
  static const re2::RE2 kSerial("^[0-9A-F]{12}$");
  return re2::RE2::FullMatch(re2::StringPiece(s.data(), s.size()), kSerial);
}

bool IsValidPort(int64_t port) { return port >= 1 && port <= 65535; }

}  // namespace validators
