// A DeviceSelection input turned into device IDs: one rule for the queries and the mutations
// that take a selection.
//
// Thread-safety: as the inventory's FilterDevicesPartOfSiteIDs; nothing else is shared.
#pragma once

#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "devices/handler_fwd.h"
#include "graphql/error.h"

namespace devicemanagement {

// A DeviceSelection (a coerced input value, null for none) as device IDs. A given restrict
// list is answered as it stands (order and duplicates kept) once each ID passes the length
// and serial-number checks; a filter selects the matching site devices, no selection at all
// every site device.
errors::Result<std::vector<std::string>> getDeviceIDsFromDeviceSelection(
    devices::Handler& inventory, const graphql::Json* selection);

}  // namespace devicemanagement
