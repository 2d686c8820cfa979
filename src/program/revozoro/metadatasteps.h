// The start-up's step for device metadata events: the site adapter over the device
// inventory, or the do-nothing updater when no collector can be made (no cloud key).
#pragma once

namespace revozoro {

struct Services;

// Starts the metadata-event handler (Start waits at most TARN_SC_METADATA_START_WAIT) and
// fills s.schedulesUpdater, which the edge link takes.
void StartMetadataEvents(Services& s);

}  // namespace revozoro
