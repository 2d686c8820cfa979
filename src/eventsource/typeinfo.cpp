/*
 * Shortens qualified type names to their last part and splits the option text of a tag into
 * trimmed pieces.
 */
#include "eventsource/typeinfo.h"

namespace eventsource::detail {

std::string ShortName(const std::type_info& t) { return ShortName(t.name()); }

std::string ShortName(const char* mangled) {
  std::string q = QualifiedName(mangled);
  // Template arguments may hold dots of their own: cut at the last one outside "<...>".
  int depth = 0;
  std::size_t cut = std::string::npos;
  for (std::size_t i = 0; i < q.size(); ++i) {
    if (q[i] == '<') ++depth;
    if (q[i] == '>') --depth;
    // For a.B<c.D> only the first dot is at depth 0, so the result is B<c.D>.
    if (q[i] == '.' && depth == 0) cut = i;
  }
  return cut == std::string::npos ? q : q.substr(cut + 1);
}

std::vector<std::string> SplitOptions(std::string_view tag) {
  std::vector<std::string> out;
  auto trim = [](std::string_view s) {
    const char* ws = " \t\n\r\v\f";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return std::string_view();
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
  };
  std::size_t start = 0;
  // Empty pieces are kept: "ifield," gives "ifield" and "", and registration then refuses the
  // empty one as an unknown tag.
  while (true) {
    const auto comma = tag.find(',', start);
    out.emplace_back(
        trim(tag.substr(start, comma == std::string_view::npos ? comma : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace eventsource::detail
