// Registration of the shared records with the entity store. The start-up calls it once, on
// the store over the opened database and before any other use of the store, then removes
// the legacy snapshot table (eventsource::Handler::EnsureSnapshotTableIsRemoved).
#pragma once

#include "eventsource/eventsource.h"

namespace types {

// Registers Device, Site, Policy, LogEntry, DeviceModel, DevicePolicyConnectionSending and
// DeviceModelBySalesUnit, in this order (creating or adjusting their tables), and installs
// the policy connection split. Ends the process on any fault.
void RegisterEntityTypes(eventsource::Handler& store);

}  // namespace types
