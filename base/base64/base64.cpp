/*
 * Turns bytes into base64 text and back. The encoders share one routine and differ in alphabet and
 * padding. Decoding looks symbols up in a reverse table built from the standard alphabet, so URL
 * symbols are refused. Both directions work on groups of three bytes and four symbols held in one
 * 24-bit value.
 */
#include "base/base64/base64.h"

#include <array>

#include "fmt/format.h"

namespace base64 {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string EncodeWith(const unsigned char* in, std::size_t size, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs of zero or one byte.
  for (; i + 2 < size; i += 3) {
    const std::uint32_t v = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
    out += alphabet[v >> 18];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  // One left byte gives two symbols, two give three. For "f" (0x66) v is 0x660000, so the indexes
  // are 25 and 32: "Zg".
  if (const std::size_t left = size - i; left > 0) {
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    if (left == 2) v |= std::uint32_t{in[i + 1]} << 8;
    out += alphabet[v >> 18];
    out += alphabet[v >> 12 & 63];
    if (left == 2) out += alphabet[v >> 6 & 63];
    if (pad) out.append(3 - left, '=');
  }
  return out;
}

// Unsigned bytes keep values from 0x80 up from being sign-extended when widened.
const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::string Encode(std::string_view data) {
  return EncodeWith(Bytes(data), data.size(), kStd, true);
}

std::string Encode(std::span<const std::uint8_t> data) {
  return EncodeWith(data.data(), data.size(), kStd, true);
}

std::string EncodeRawURL(std::string_view data) {
  return EncodeWith(Bytes(data), data.size(), kURL, false);
}

errors::Result<std::string> Decode(std::string_view text) {
  static const std::array<std::int8_t, 256> kValue = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i) {
      t[static_cast<unsigned char>(kStd[i])] = static_cast<std::int8_t>(i);
    }
    return t;
  }();
  if (text.size() % 4 != 0) return errors::Fail("illegal base64 data: bad length");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::uint32_t v = 0;
    int pad = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      int d = 0;
      // A "=" anywhere else goes to the table, which holds -1 for it, and fails at its own
      // position.
      if (c == '=' && last && k >= 2) {
        ++pad;
      } else {
        d = kValue[static_cast<unsigned char>(c)];
        // A symbol after padding is as wrong as a byte outside the alphabet.
        if (d < 0 || pad > 0) return errors::Failf("illegal base64 data at input byte {}", i + k);
      }
      v = v << 6 | static_cast<std::uint32_t>(d);
    }
    // Padding has shifted in zero bits, so v spans 24 bits here: "Zg==" gives 0x660000, and only
    // its top byte is written.
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>(v >> 8 & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

}  // namespace base64
