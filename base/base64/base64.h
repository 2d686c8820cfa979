// Base64 of RFC 4648: the standard alphabet ("+/") with "=" padding, and the URL alphabet
// ("-_") without padding that JWTs use. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace base64 {

// Standard alphabet, padded to a multiple of four characters.
std::string Encode(std::string_view data);
std::string Encode(std::span<const std::uint8_t> data);

// Standard alphabet; the length must be a multiple of four and "=" may stand only as the last
// one or two characters. Nothing is skipped: line breaks and blanks are errors. Unused low bits
// of the last symbol are ignored. Fails with "illegal base64 data: bad length" or "illegal
// base64 data at input byte N" (N counts from 0).
errors::Result<std::string> Decode(std::string_view text);

// URL alphabet, no padding (base64url of JWT segments).
std::string EncodeRawURL(std::string_view data);

}  // namespace base64
