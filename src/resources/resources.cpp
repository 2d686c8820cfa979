/*
 * Returns a copy of the embedded manifest for its one known name; other names give an error.
 */
#include "resources/resources.h"

#include <algorithm>

#include "resources/manifest_data.h"

namespace resources {

errors::Result<std::string> Asset(std::string_view name) {
  std::string n(name);
  std::replace(n.begin(), n.end(), '\\', '/');
  if (n == kManifestAsset) return std::string(kManifestJson);
  return errors::Failf("Asset {} not found", n);
}

}  // namespace resources
