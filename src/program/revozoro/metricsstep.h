// The start-up's step for the metrics service: its host, started once the cloud publisher
// exists; it stops with the other tasks before the log closes.
#pragma once

namespace revozoro {

struct Services;

// Starts the metrics service's host (it waits before the service starts; the back end's
// host comes from the cloud environment); its stop ends the wait or the service and joins its
// thread. Settings: TARN_SC_METRICS_START_DELAY, TARN_SC_METRICS_RESTART_PAUSE and the
// service's (README "Limits").
void StartMetricsService(Services& s);

}  // namespace revozoro
