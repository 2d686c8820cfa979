/*
 * Turns a device selection argument into device IDs: either the caller's own list, checked entry
 * by entry, or the site's devices passed through an optional filter, with each problem returned as
 * an error result.
 */
#include "api/devicemanagement/device_selection.h"

#include "api/devicemanagement/args.h"
#include "api/devicemanagement/mutation_resolver.h"
#include "api/devicemanagement/resolver.h"
#include "devices/handler.h"
#include "pkg/validators/validators.h"

namespace devicemanagement {

errors::Result<std::vector<std::string>> getDeviceIDsFromDeviceSelection(
    devices::Handler& inventory, const graphql::Json* selection) {
  if (!selection) return errors::Fail("no device selection provided");
  const graphql::Json* restrict = args::Member(*selection, "restrict");
  const graphql::Json* filter = args::Member(*selection, "filter");
  if (restrict) {
    if (filter) return errors::Fail("you cannot combine restrict and filter");
    auto ids = args::Texts(restrict);
    if (ids.empty()) return errors::Fail("restrict list empty, missing device IDs");
    // Length is checked over the whole list first, because the serial check below copies the ID
    // into its error text.
    if (AnyTooLong(ids)) return errors::Fail("one or more device IDs exceed input length");
    for (const auto& id : ids)
      if (!validators::IsValidSerial(id))
        return errors::Failf("the serial number '{}' is invalid", id);
    return ids;
  }
  std::optional<devices::Filter> f;
  if (filter) {
    auto built = buildFilter(*filter);
    if (!built) return errors::Failf("failed to build filter: {}", built.error().Message());
    f = std::move(*built);
  }
  // With neither restrict nor filter given, f is empty and the inventory receives a null filter.
  auto ids = inventory.FilterDevicesPartOfSiteIDs(f ? &*f : nullptr);
  if (!ids) return errors::Failf("failed to filter device IDs: {}", ids.error().Message());
  return ids;
}

}  // namespace devicemanagement
