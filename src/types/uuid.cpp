/*
 * Turns UUID text into 16 bytes. The length alone selects the form, any prefix or braces are
 * stripped, and the remaining digits are checked, collected and paired.
 */
#include "types/uuid.h"

#include <cctype>
#include <cstdint>
#include <string>

#include "base/text/text.h"

namespace types {

namespace {

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Expects a digit that IsHex accepted; 'B' is lowered to 'b' and gives 1 + 10 = 11.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
}

}  // namespace

errors::Result<UUID> ParseUUID(std::string_view s) {
  switch (s.size()) {
    case 36 + 9: {
      std::string prefix(s.substr(0, 9));
      for (auto& c : prefix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (prefix != "urn:uuid:")
        return errors::Failf("invalid urn prefix: {}", text::Quote(s.substr(0, 9)));
      s.remove_prefix(9);
      break;
    }
    case 36 + 2:
      if (s.front() != '{' || s.back() != '}') return errors::Fail("invalid UUID format");
      s = s.substr(1, 36);
      break;
    case 36:
    case 32:
      break;
    default:
      return errors::Failf("invalid UUID length: {}", s.size());
  }
  std::string hex;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Only the 36-character form has hyphens, at four fixed places, so both forms leave exactly 32
    // digits in hex.
    const bool dash = s.size() == 36 && (i == 8 || i == 13 || i == 18 || i == 23);
    if (dash ? s[i] != '-' : !IsHex(s[i])) return errors::Fail("invalid UUID format");
    if (!dash) hex += s[i];
  }
  UUID u{};
  for (std::size_t i = 0; i < 16; ++i) {
    // The high digit comes first: "6b" gives 6 * 16 + 11 = 107.
    u.data[i] = static_cast<std::uint8_t>(HexValue(hex[2 * i]) * 16 + HexValue(hex[2 * i + 1]));
  }
  return u;
}

}  // namespace types
