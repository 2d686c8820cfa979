/*
 * Scans the text for brackets, commas and strings before nlohmann's parser sees it, and gives back
 * a discarded value without parsing when a bound is passed. The scan does not judge validity: text
 * within the bounds may still be discarded by the parser.
 */
#include "remoteaccess/signalingservice/boundedjson.h"

namespace signalingservice {

bool WithinBounds(std::string_view text, int max_depth, std::size_t max_values) {
  int depth = 0;
  std::size_t values = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;  // the escaped character is no quote
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        // An opening bracket counts as one value and a comma as one more: {"a":[1,2]} reaches
        // depth 2 and 3 values.
        if (++depth > max_depth || ++values > max_values) return false;
        break;
      case ',':
        if (++values > max_values) return false;
        break;
      case ']':
      case '}':
        --depth;  // unbalanced text is the parser's to refuse
        break;
      default:
        break;
    }
  }
  return true;
}

nlohmann::json ParseJSON(std::string_view text) {
  if (!WithinBounds(text)) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text, nullptr, false);
}

nlohmann::ordered_json ParseOrderedJSON(std::string_view text) {
  if (!WithinBounds(text))
    return nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
  return nlohmann::ordered_json::parse(text, nullptr, false);
}

}  // namespace signalingservice
