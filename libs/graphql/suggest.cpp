/*
 * Finds the known names closest to a mistyped one and words them as a hint for an error message.
 * SuggestionList keeps the options within a length-based edit distance and sorts them by distance,
 * then by natural order; DidYouMean turns such a list into text and relies on the best match
 * coming first.
 */
#include "graphql/suggest.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "graphql/ascii.h"

namespace graphql {
namespace {

// Edit distance without regard to case, or nullopt past the threshold. Names differing only in
// case count as 1, so an exact match still ranks ahead.
std::optional<size_t> Distance(const std::string& input, const std::string& inputLower,
                               const std::string& option, size_t threshold) {
  if (input == option) return 0;
  std::string optLower = AsciiLower(option);
  if (inputLower == optLower) return 1;
  const std::string* a = &optLower;
  const std::string* b = &inputLower;
  // The longer text must be a: the unsigned subtraction below would wrap otherwise. The length
  // difference is a lower bound on the distance, so a large one ends the work early.
  if (a->size() < b->size()) std::swap(a, b);
  size_t aLen = a->size(), bLen = b->size();
  if (aLen - bLen > threshold) return std::nullopt;
  // Three rows, reused in turn, because a swap of neighbours looks two rows back.
  std::array<std::vector<size_t>, 3> rows;
  for (auto& r : rows) r.assign(bLen + 1, 0);
  for (size_t j = 0; j <= bLen; ++j) rows[0][j] = j;
  for (size_t i = 1; i <= aLen; ++i) {
    auto& up = rows[(i - 1) % 3];
    auto& cur = rows[i % 3];
    size_t smallest = cur[0] = i;
    for (size_t j = 1; j <= bLen; ++j) {
      size_t cost = (*a)[i - 1] == (*b)[j - 1] ? 0 : 1;
      size_t cell = std::min({up[j] + 1, cur[j - 1] + 1, up[j - 1] + cost});
      // Swapped neighbours cost one edit: "nmae" against "name" gives 1 instead of 2.
      if (i > 1 && j > 1 && (*a)[i - 1] == (*b)[j - 2] && (*a)[i - 2] == (*b)[j - 1])
        cell = std::min(cell, rows[(i - 2) % 3][j - 2] + 1);
      smallest = std::min(smallest, cell);
      cur[j] = cell;
    }
    // Later rows cannot fall below this row's minimum except through a swap, which itself adds one
    // to the row before.
    if (smallest > threshold) return std::nullopt;
  }
  size_t d = rows[aLen % 3][bLen];
  if (d <= threshold) return d;
  return std::nullopt;
}

// graphql-js's naturalCompare: digit runs compare by value (a run stops after a leading
// zero), other characters by code; equal prefixes order by length.
int NaturalCompare(const std::string& a, const std::string& b) {
  auto digit = [](const std::string& s, size_t i) {
    return i < s.size() && s[i] >= '0' && s[i] <= '9';
  };
  // Needs a digit at i and moves i past the run. "a9" sorts before "a10", and "007" reads as 0, 0,
  // 7.
  auto number = [&](const std::string& s, size_t& i) {
    double n = 0;  // a double like the reference: long runs compare by their rounded value
    do {
      n = n * 10 + (s[i] - '0');
      ++i;
    } while (digit(s, i) && n > 0);
    return n;
  };
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (digit(a, i) && digit(b, j)) {
      double x = number(a, i), y = number(b, j);
      if (x != y) return x < y ? -1 : 1;
      continue;
    }
    if (a[i] != b[j])
      return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
    ++i;
    ++j;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

}  // namespace

std::vector<std::string> SuggestionList(std::string_view input,
                                        const std::vector<std::string>& options) {
  std::string in(input), inLower = AsciiLower(input);
  // Longer input tolerates more edits: 4 characters allow 2, 10 allow 5.
  size_t threshold = input.size() * 4 / 10 + 1;
  std::vector<std::pair<size_t, std::string>> found;
  // The views point into options, which outlives the set.
  std::unordered_set<std::string_view> seen;  // each option once, as the reference keys them
  for (const auto& o : options) {
    if (!seen.insert(o).second) continue;
    if (auto d = Distance(in, inLower, o, threshold)) found.emplace_back(*d, o);
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& x, const auto& y) {
    if (x.first != y.first) return x.first < y.first;
    return NaturalCompare(x.second, y.second) < 0;
  });
  std::vector<std::string> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

// Starts with a space so that it can be appended to a sentence; an empty list adds nothing.
std::string DidYouMean(const std::vector<std::string>& s, std::string_view subMessage) {
  if (s.empty()) return {};
  std::string m = " Did you mean ";
  if (!subMessage.empty()) {
    m += subMessage;
    m += ' ';
  }
  auto q = [](const std::string& x) { return "\"" + x + "\""; };
  if (s.size() == 1) return m + q(s[0]) + "?";
  if (s.size() == 2) return m + q(s[0]) + " or " + q(s[1]) + "?";
  // At most five names are shown. Three give "a", "b", or "c"?
  size_t n = std::min<size_t>(s.size(), 5);
  for (size_t i = 0; i + 1 < n; ++i) m += q(s[i]) + ", ";
  return m + "or " + q(s[n - 1]) + "?";
}

}  // namespace graphql
