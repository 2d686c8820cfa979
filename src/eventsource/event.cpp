/*
 * Renders a change event as text: its ID, and the differences between its two records. PrettyDiff
 * turns both records into JSON through the event's ops, and DiffJson walks the two trees
 * recursively, gathering counts and lines in one JsonDiff.
 */
#include "eventsource/event.h"

#include <fmt/format.h>

#include <vector>

namespace eventsource {

std::string Event::IDString() const {
  std::string s;
  for (std::size_t i = 0; i < ID.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give digit groups of 8-4-4-4-12.
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += fmt::format("{:02x}", ID[i]);
  }
  return s;
}

namespace {

void Diff(const nlohmann::json& a, const nlohmann::json& b, const std::string& path, JsonDiff& d) {
  if (a.is_object() && b.is_object()) {
    for (const auto& [k, v] : a.items()) {
      const std::string p = path.empty() ? k : path + "." + k;
      auto it = b.find(k);
      // A missing key counts once, however large the subtree under it.
      if (it == b.end()) {
        ++d.removed;
        d.lines.push_back(fmt::format("{}: {} -> (removed)", p, v.dump()));
      } else {
        Diff(v, *it, p, d);
      }
    }
    for (const auto& [k, v] : b.items()) {
      // Shared keys were compared in the first loop.
      if (!a.contains(k)) {
        ++d.added;
        d.lines.push_back(
            fmt::format("{}: (added) -> {}", path.empty() ? k : path + "." + k, v.dump()));
      }
    }
    return;
  }
  // Elements pair by index, so [1,2] against [2] gives "[0]: 1 -> 2" and "[1]: 2 -> (removed)".
  if (a.is_array() && b.is_array()) {
    const std::size_t n = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
      const std::string p = fmt::format("{}[{}]", path, i);
      if (i >= a.size()) {
        ++d.added;
        d.lines.push_back(fmt::format("{}: (added) -> {}", p, b[i].dump()));
      } else if (i >= b.size()) {
        ++d.removed;
        d.lines.push_back(fmt::format("{}: {} -> (removed)", p, a[i].dump()));
      } else {
        Diff(a[i], b[i], p, d);
      }
    }
    return;
  }
  // Also reached when the kinds differ, such as an object against an array.
  if (a != b) {
    ++d.modified;
    d.lines.push_back(fmt::format("{}: {} -> {}", path, a.dump(), b.dump()));
  }
}

}  // namespace

JsonDiff DiffJson(const nlohmann::json& before, const nlohmann::json& after) {
  JsonDiff d;
  Diff(before, after, "", d);
  return d;
}

std::string Event::PrettyDiff() const {
  // An empty string also results when the JSON forms are equal.
  if (ops == nullptr || !before || !after) return "";
  const JsonDiff d = DiffJson(ops->to_json(before.get()), ops->to_json(after.get()));
  std::string out;
  for (const auto& l : d.lines) out += l + "\n";
  return out;
}

}  // namespace eventsource
