// The comparison of dotted version texts used for every firmware and application version.
//
// CompareVersion(lhs, rhs), -1 / 0 / 1:
//  1. identical texts are equal;
//  2. a "CVP-" prefix is dropped, but only when both texts have it;
//  3. every "_alpha" is removed;
//  4. a text holding "_beta" loses every "SP-", has "_beta" and "-SP0" replaced by "." and one
//     trailing "." dropped ("10.12.1_beta2" -> "10.12.1.2", "9.80_beta" -> "9.80");
//  5. when either text is not a list of decimal integers split at ".", the converted texts are
//     compared byte by byte;
//  6. otherwise part by part, the first difference deciding; with an equal common part the
//     shorter list is the lower version ("1.2" < "1.2.0").
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"

namespace utils {

// The parts of v split at ".", each a decimal integer with an optional sign; the error of the
// first part that does not parse (an empty text is an error).
errors::Result<std::vector<int64_t>> GetSemanticVersion(std::string_view v);
bool IsSemanticVersion(std::string_view v);

int CompareVersion(std::string_view lhs, std::string_view rhs);
bool GreaterThan(std::string_view a, std::string_view b);
bool GreaterOrEqual(std::string_view a, std::string_view b);
bool LessThan(std::string_view a, std::string_view b);
bool LessOrEqual(std::string_view a, std::string_view b);
// Strictly between low and high: both bounds excluded.
bool Between(std::string_view v, std::string_view low, std::string_view high);

}  // namespace utils
