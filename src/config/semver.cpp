/*
 * Turns version text into a SemVersion, prints it back and orders two versions. Parse cuts from
 * the right: first the build part, then the pre-release, and what is left must be three numbers.
 * The first bad piece ends it with an error, so a caller gets no half-filled version. Compare
 * relies on identifiers having passed Parse's checks, above all the one against leading zeros.
 */
#include "config/semver.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace config {

namespace {

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool IdentChars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Keeps empty pieces: "a..b" gives "a", "" and "b", and empty input gives one empty piece. The
// callers need this, since IdentChars and AllDigits then reject a doubled or trailing separator.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    out.emplace_back(s.substr(start, p == std::string_view::npos ? p : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

errors::Result<uint64_t> Number(std::string_view part, std::string_view what) {
  if (!AllDigits(part)) return errors::Failf("Invalid character(s) found in {} {}", what, part);
  if (part.size() > 1 && part[0] == '0') {
    return errors::Failf("{} number must not contain leading zeroes {}", what, part);
  }
  uint64_t v = 0;
  for (char c : part) {
    // Tested before the multiplication so that v cannot wrap. The largest v let through is
    // 1844674407370955160, and ten times that plus 9 is 18446744073709551609, still below
    // UINT64_MAX.
    if (v > (UINT64_MAX - 9) / 10) return errors::Failf("{} number too large {}", what, part);
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

int CompareIdent(const std::string& a, const std::string& b) {
  bool an = AllDigits(a), bn = AllDigits(b);
  if (an && bn) {
    // Without leading zeros the longer number is the larger: "9" sorts before "10", which plain
    // text order would reverse. No conversion takes place, so identifiers of any length compare
    // without overflow.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a < b ? -1 : (a > b ? 1 : 0);
  }
  if (an) return -1;
  if (bn) return 1;
  return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace

errors::Result<SemVersion> SemVersion::Parse(std::string_view s) {
  if (s.empty()) return errors::Fail("Version string empty");
  SemVersion v;
  std::string_view core = s;
  // The build part goes first because it may itself contain dashes: "1.2.3+a-b" has build "a-b"
  // and no pre-release.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    for (auto& b : Split(core.substr(plus + 1), '.')) {
      if (!IdentChars(b))
        return errors::Failf("Invalid character(s) found in build meta data {}", b);
      v.Build.push_back(b);
    }
    core = core.substr(0, plus);
  }
  // Only the first dash separates; later ones belong to the identifiers, so "1.0.0-rc-1" has the
  // single identifier "rc-1".
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    for (auto& p : Split(core.substr(dash + 1), '.')) {
      if (!IdentChars(p)) return errors::Failf("Invalid character(s) found in prerelease {}", p);
      if (AllDigits(p) && p.size() > 1 && p[0] == '0') {
        return errors::Failf("Numeric PreRelease version must not contain leading zeroes {}", p);
      }
      v.Pre.push_back(p);
    }
    core = core.substr(0, dash);
  }
  auto parts = Split(core, '.');
  if (parts.size() != 3) return errors::Fail("No Major.Minor.Patch elements found");
  auto ma = Number(parts[0], "major");
  if (!ma) return tl::unexpected(ma.error());
  auto mi = Number(parts[1], "minor");
  if (!mi) return tl::unexpected(mi.error());
  auto pa = Number(parts[2], "patch");
  if (!pa) return tl::unexpected(pa.error());
  v.Major = *ma;
  v.Minor = *mi;
  v.Patch = *pa;
  return v;
}

std::string SemVersion::String() const {
  std::string s = fmt::format("{}.{}.{}", Major, Minor, Patch);
  if (!Pre.empty()) s += "-" + fmt::format("{}", fmt::join(Pre, "."));
  if (!Build.empty()) s += "+" + fmt::format("{}", fmt::join(Build, "."));
  return s;
}

int SemVersion::Compare(const SemVersion& o) const {
  auto cmp = [](uint64_t a, uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); };
  if (int c = cmp(Major, o.Major)) return c;
  if (int c = cmp(Minor, o.Minor)) return c;
  if (int c = cmp(Patch, o.Patch)) return c;
  if (Pre.empty() && o.Pre.empty()) return 0;
  if (Pre.empty()) return 1;
  if (o.Pre.empty()) return -1;
  for (size_t i = 0; i < Pre.size() && i < o.Pre.size(); ++i) {
    if (int c = CompareIdent(Pre[i], o.Pre[i])) return c;
  }
  // All shared identifiers are equal, so the shorter list sorts first: 1.0.0-alpha comes before
  // 1.0.0-alpha.1.
  return cmp(Pre.size(), o.Pre.size());
}

}  // namespace config
