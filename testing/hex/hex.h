// Lower-case hexadecimal text of bytes, for tests that compare encoded forms.
#pragma once

#include <string>
#include <string_view>

namespace testing_support {

inline std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

}  // namespace testing_support
