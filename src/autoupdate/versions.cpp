/*
 * Decides whether the remote version is newer than the local one. CompareVersions tries semantic
 * versions first; only a remote that is none sends both texts to ParseFourPartVersion, which reads
 * its numbers with DigitRun.
 */
#include "autoupdate/versions.h"

#include <cctype>

#include "base/log/log.h"
#include "config/semver.h"

namespace autoupdate {

namespace {

// The cast matters: isdigit is undefined for negative char values.
bool IsDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// Digits at s[i...]: their value (saturating) and where they end, or false when none.
bool DigitRun(std::string_view s, size_t& i, uint64_t& value) {
  size_t start = i;
  value = 0;
  while (i < s.size() && IsDigit(s[i])) {
    uint64_t d = static_cast<uint64_t>(s[i] - '0');
    // Checked before multiplying, so nothing wraps: 18446744073709551615 is kept exactly, a
    // further digit pins the value at UINT64_MAX, and i still passes the whole run.
    value = value > (UINT64_MAX - d) / 10 ? UINT64_MAX : value * 10 + d;
    ++i;
  }
  return i > start;
}

}  // namespace

errors::Result<std::array<uint64_t, 4>> ParseFourPartVersion(std::string_view text) {
  for (size_t start = 0; start < text.size(); ++start) {
    // Tries only the head of each digit run: in "v1.2.3 then 10.20.30.40.50" the starts at 1, 2
    // and 3 fail, then 10 gives {10, 20, 30, 40}.
    if (!IsDigit(text[start]) || (start > 0 && IsDigit(text[start - 1]))) continue;
    std::array<uint64_t, 4> parts{};
    size_t i = start;
    bool ok = true;
    for (size_t k = 0; k < 4 && ok; ++k) {
      if (k > 0) {
        if (i >= text.size() || text[i] != '.') {
          ok = false;
          break;
        }
        ++i;
      }
      ok = DigitRun(text, i, parts[k]);
    }
    if (ok) return parts;
  }
  return errors::Fail("no matching version");
}

int CompareVersions(std::string_view local, std::string_view remote) {
  if (auto r = config::SemVersion::Parse(remote)) {
    auto l = config::SemVersion::Parse(local);
    if (!l) return kRemoteNewer;
    int c = r->Compare(*l);
    if (c < 0) return kLocalNewer;
    if (c > 0) return kRemoteNewer;
    return kSameOrNotComparable;
  }
  auto r = ParseFourPartVersion(remote);
  if (!r) {
    logging::Infof("was not able to parse remote version {}, {}", remote, r.error().Message());
    return kSameOrNotComparable;
  }
  auto l = ParseFourPartVersion(local);
  if (!l) return kSameOrNotComparable;
  // Major first, then minor; the third and fourth numbers do not count.
  std::pair<uint64_t, uint64_t> lv{(*l)[0], (*l)[1]}, rv{(*r)[0], (*r)[1]};
  if (lv < rv) return kRemoteNewer;
  if (rv < lv) return kLocalNewer;
  return kSameOrNotComparable;
}

}  // namespace autoupdate
