// Byte-wise ASCII helpers for names and header tokens (no locale, no UTF-8 awareness).
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace graphql {

inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace graphql
