// Strict semantic versions: MAJOR.MINOR.PATCH[-pre.release][+build], no leading "v", no leading
// zeros in numeric parts. Plain values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"

namespace config {

struct SemVersion {
  uint64_t Major = 0, Minor = 0, Patch = 0;
  std::vector<std::string> Pre;
  std::vector<std::string> Build;

  static errors::Result<SemVersion> Parse(std::string_view s);
  std::string String() const;
  // Precedence: build metadata does not count; a pre-release sorts before its release.
  int Compare(const SemVersion& o) const;
  bool operator==(const SemVersion& o) const = default;
};

}  // namespace config
