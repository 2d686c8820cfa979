// The start-up's step for the metrics service: its background task, started once the cloud
// publisher exists; it stops with the other tasks before the log closes.
#pragma once

namespace revozoro {

struct Services;

// Starts the metrics service's host task (it waits before the service starts; the back end's
// host comes from the cloud environment). Settings: TARN_SC_METRICS_START_DELAY,
// TARN_SC_METRICS_RESTART_PAUSE and the service's (README "Limits").
void StartMetricsService(Services& s);

}  // namespace revozoro
