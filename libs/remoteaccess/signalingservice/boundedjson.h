// JSON from the signaling service, parsed only when it nests no deeper and holds no more
// values than a bound: a few MiB of "[[[[" (or of "0,0,0,") would otherwise make the parser
// build millions of values, each many times the size of its text.
//
// Thread-safe: plain functions.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace signalingservice {

inline constexpr int kMaxJSONDepth = 64;
// Arrays, objects and the members after their first; a message of the protocol has a few
// dozen, strings (payloads, SDP) count as one however long.
inline constexpr std::size_t kMaxJSONValues = 64 * 1024;

// Whether no array or object of text (outside strings) opens deeper than max_depth and the
// text holds at most max_values of them and of separators. Reads the text once and
// allocates nothing.
bool WithinBounds(std::string_view text, int max_depth = kMaxJSONDepth,
                  std::size_t max_values = kMaxJSONValues);

// nlohmann::json::parse without exceptions: discarded for invalid JSON and for JSON beyond
// the bounds above.
nlohmann::json ParseJSON(std::string_view text);
nlohmann::ordered_json ParseOrderedJSON(std::string_view text);

}  // namespace signalingservice
