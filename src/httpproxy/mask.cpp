#include "httpproxy/mask.h"

namespace httpproxy {

std::string MaskPassword(std::string_view url) {
  // Works on the text rather than on a parsed URL so that invalid texts are masked too.
  size_t start = 0;
  if (size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    start = scheme + 3;
  } else if (url.substr(0, 2) == "//") {
    start = 2;
  }
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += kPasswordMask;
  out += url.substr(start + at);
  return out;
}

}  // namespace httpproxy
