// CSV cells for the report's and the inventory's tables (RFC 4180), safe to open in a
// spreadsheet: a cell that would start a formula gets a leading "'".
#pragma once

#include <string>
#include <string_view>

namespace systemreport {

// The cell as written: neutralised when it begins with =, +, -, @, TAB or CR; in double quotes
// (inner quotes doubled) when it holds a comma, quote, CR or LF, or when always_quote is set.
inline std::string CSVCell(std::string_view v, bool always_quote = false) {
  std::string s;
  if (!v.empty() && std::string_view("=+-@\t\r").find(v.front()) != std::string_view::npos) s = "'";
  s += v;
  if (!always_quote && s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string q = "\"";
  for (char c : s) {
    if (c == '"') q += '"';
    q += c;
  }
  q += '"';
  return q;
}

}  // namespace systemreport
