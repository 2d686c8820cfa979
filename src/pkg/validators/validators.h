// Checks of user-supplied device data (serial number, address, port) made before any task is
// created for it. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace validators {

// An IPv4 address in dotted decimal form (four fields 0-255, no leading zeros) or an IPv6
// address in its text form, possibly ending in dotted IPv4; no zone suffix, no blanks.
bool IsValidIP(std::string_view s);

// Exactly twelve characters, each 0-9 or A-F (upper case only).
bool IsValidSerial(std::string_view s);

// 1 to 65535 inclusive.
bool IsValidPort(int64_t port);

}  // namespace validators
