// The SQL function ip2int(text): dotted IPv4 text to its 32-bit number, so that devices can be
// ordered by address. Registered as deterministic on every connection the layer opens.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

struct sqlite3;

namespace sql {

// a.b.c.d -> a*16777216 + b*65536 + c*256 + d; nothing for anything but four decimal parts in
// 0..255 (a leading sign and leading zeros are accepted in a part).
std::optional<int64_t> ParseIP2Int(std::string_view text);

// Returns SQLite's result code.
int RegisterIP2Int(sqlite3* db);

}  // namespace sql
