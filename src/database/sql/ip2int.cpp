/*
 * Turns dotted IPv4 text into its number and offers that to SQL as ip2int. ParseIP2Int cuts the
 * text at the dots and has parsePart read each piece; ip2intFunc checks the argument's type and
 * reports refused text as an SQL error, not as NULL. No state is kept between calls.
 */
#include "database/sql/ip2int.h"

#include <sqlite3.h>

namespace sql {

namespace {

// A decimal integer as strconv.Atoi reads it: optional sign, at least one digit, nothing else.
std::optional<int64_t> parsePart(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Clamping keeps v at 10009 or below however long the part is: 9999 becomes 1000, then 10009
    // with the next 9, still far above 255.
    if (v > 1000) v = 1000;  // already out of range; keep scanning for bad characters
    v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

void ip2intFunc(sqlite3_context* ctx, int /*argc*/, sqlite3_value** argv) {
  int type = sqlite3_value_type(argv[0]);
  if (type != SQLITE_TEXT && type != SQLITE_BLOB) {
    sqlite3_result_error(ctx, "argument must be BLOB or TEXT", -1);
    return;
  }
  // The pointer is fetched before the byte count, because the text call may convert the value and
  // the count then belongs to the converted form.
  const void* data = type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_value_text(argv[0]))
                                         : sqlite3_value_blob(argv[0]);
  int n = sqlite3_value_bytes(argv[0]);
  std::string_view text(static_cast<const char*>(data), data == nullptr ? 0 : n);
  auto v = ParseIP2Int(text);
  if (!v) {
    sqlite3_result_error(ctx, "not a valid IP number", -1);
    return;
  }
  sqlite3_result_int64(ctx, *v);
}

}  // namespace

std::optional<int64_t> ParseIP2Int(std::string_view text) {
  int64_t parts[4];
  int n = 0;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // Tested before the store, so the fifth part of 1.2.3.4.5 is refused and not written past
    // parts[3].
    if (n == 4) return std::nullopt;
    auto v = parsePart(part);
    if (!v || *v < 0 || *v > 255) return std::nullopt;
    parts[n++] = *v;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (n != 4) return std::nullopt;
  return parts[0] * 16777216 + parts[1] * 65536 + parts[2] * 256 + parts[3];
}

int RegisterIP2Int(sqlite3* db) {
  // SQLite accepts a function in an index expression only when it is registered with
  // SQLITE_DETERMINISTIC.
  return sqlite3_create_function_v2(db, "ip2int", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                    ip2intFunc, nullptr, nullptr, nullptr);
}

}  // namespace sql
