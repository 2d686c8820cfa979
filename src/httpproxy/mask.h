// Masks the password of a proxy URL's user information for log lines and error texts.
#pragma once

#include <string>
#include <string_view>

namespace httpproxy {

inline constexpr std::string_view kPasswordMask = "xxxxx";

// "http://user:secret@host:3128" -> "http://user:xxxxx@host:3128"; texts without a password,
// and texts that are no URL at all, keep everything else as it is.
std::string MaskPassword(std::string_view url);

}  // namespace httpproxy
