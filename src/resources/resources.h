// Files built into the program: the build manifest. Read-only, thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace resources {

inline constexpr std::string_view kManifestAsset = "build/diduzazidozode-manifest.json";

// The plain bytes of an embedded file; "\" in the name counts as "/".
errors::Result<std::string> Asset(std::string_view name);

}  // namespace resources
