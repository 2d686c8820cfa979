// Comparison of the running version with a version offered by the software store.
// Pure functions, safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/errors/errors.h"

namespace autoupdate {

inline constexpr int kLocalNewer = 0;
inline constexpr int kSameOrNotComparable = 1;
inline constexpr int kRemoteNewer = 2;

// 0: local is newer; 1: equal or not comparable; 2: remote is newer. Semantic versions are
// compared by precedence; otherwise the older form of four dot-separated numbers found
// anywhere in the text is compared on its first two numbers.
int CompareVersions(std::string_view local, std::string_view remote);

// The first four runs of digits joined by "." in the text; "no matching version" otherwise.
errors::Result<std::array<uint64_t, 4>> ParseFourPartVersion(std::string_view text);

}  // namespace autoupdate
