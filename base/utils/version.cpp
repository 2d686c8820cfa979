/*
 * Orders version texts by first rewriting them, then reading them as lists of integers.
 * CompareVersion strips prefixes and markers from its own copies, GetSemanticVersion splits and
 * parses them through Atoi, and a failure on either side falls back to comparing the rewritten
 * bytes. The ordering predicates rest on its exact results -1, 0 and 1.
 */
#include "base/utils/version.h"

#include "base/text/text.h"

namespace utils {

namespace {

// A decimal integer with an optional sign.
errors::Result<int64_t> Atoi(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  auto syntax = [&] {
    return errors::Failf("strconv.Atoi: parsing {}: invalid syntax", text::Quote(s));
  };
  if (digits.empty()) return syntax();
  auto range = [&] {
    return errors::Failf("strconv.Atoi: parsing {}: value out of range", text::Quote(s));
  };
  // The negative range reaches one further: 2^63 against 2^63 - 1.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return syntax();
    const auto d = static_cast<uint64_t>(c - '0');
    // Tests v * 10 + d > limit without overflowing. For 9223372036854775808 the last digit meets v
    // = 922337203685477580 and d = 8: (limit - 8) / 10 is 922337203685477579, so it is refused;
    // with a minus sign the quotient is 922337203685477580 and it passes.
    if (v > (limit - d) / 10) return range();
    v = v * 10 + d;
  }
  // Negated as unsigned, since 2^63 does not fit a positive int64_t.
  return neg ? static_cast<int64_t>(~v + 1) : static_cast<int64_t>(v);
}

// from must not be empty, or the loop would never end. Inserted text is skipped, not searched
// again.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

std::string ConvertBetaToSemantic(std::string v) {
  if (v.find("_beta") == std::string::npos) return v;
  ReplaceAll(v, "SP-", "");
  // "9.80-SP01_beta" becomes "9.80-SP01.", then "9.80.1.", then "9.80.1".
  ReplaceAll(v, "_beta", ".");
  ReplaceAll(v, "-SP0", ".");
  if (!v.empty() && v.back() == '.') v.pop_back();
  return v;
}

}  // namespace

errors::Result<std::vector<int64_t>> GetSemanticVersion(std::string_view v) {
  std::vector<int64_t> parts;
  for (;;) {
    size_t dot = v.find('.');
    auto n = Atoi(v.substr(0, dot));
    if (!n) return errors::Fail(n.error());
    parts.push_back(*n);
    if (dot == std::string_view::npos) break;
    // A trailing dot leaves an empty text here, which Atoi refuses on the next round.
    v.remove_prefix(dot + 1);
  }
  return parts;
}

bool IsSemanticVersion(std::string_view v) { return GetSemanticVersion(v).has_value(); }

int CompareVersion(std::string_view lhs_in, std::string_view rhs_in) {
  if (lhs_in == rhs_in) return 0;
  std::string lhs(lhs_in), rhs(rhs_in);
  constexpr std::string_view kCVP = "CVP-";
  if (lhs.starts_with(kCVP) && rhs.starts_with(kCVP)) {
    lhs.erase(0, kCVP.size());
    rhs.erase(0, kCVP.size());
  }
  ReplaceAll(lhs, "_alpha", "");
  ReplaceAll(rhs, "_alpha", "");
  lhs = ConvertBetaToSemantic(std::move(lhs));
  rhs = ConvertBetaToSemantic(std::move(rhs));

  auto l = GetSemanticVersion(lhs);
  auto r = GetSemanticVersion(rhs);
  if (!l || !r) {
    int c = lhs.compare(rhs);  // std::string compares bytes as unsigned char
    // compare may return any magnitude, but the predicates test for exactly 1 and -1.
    return c == 0 ? 0 : (c < 0 ? -1 : 1);
  }
  size_t common = std::min(l->size(), r->size());
  for (size_t i = 0; i < common; ++i) {
    if ((*l)[i] < (*r)[i]) return -1;
    if ((*l)[i] > (*r)[i]) return 1;
  }
  if (l->size() == r->size()) return 0;
  return l->size() < r->size() ? -1 : 1;
}

bool GreaterThan(std::string_view a, std::string_view b) { return CompareVersion(a, b) == 1; }
bool GreaterOrEqual(std::string_view a, std::string_view b) { return CompareVersion(a, b) != -1; }
bool LessThan(std::string_view a, std::string_view b) { return CompareVersion(a, b) == -1; }
bool LessOrEqual(std::string_view a, std::string_view b) { return CompareVersion(a, b) != 1; }
bool Between(std::string_view v, std::string_view low, std::string_view high) {
  return GreaterThan(v, low) && LessThan(v, high);
}

}  // namespace utils
