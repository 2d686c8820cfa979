// The start-up's steps for the cloud uploads: the previous run's crash text, the log
// publisher with the two test commands `publish_log` and `publish_panic`.
#pragma once

#include <memory>
#include <string>

#include "config/config.h"
#include "httpproxy/client.h"
#include "program/watchdog/watchdog.h"
#include "provisioning/provisioning.h"

namespace revozoro {

struct Services;

// Uploads text as the previous run's crash through a publisher of its own (mode "unknown");
// drops it on an unprovisioned site; every failure is a warning.
void ReportPanicToCloud(const std::string& text, const std::shared_ptr<provisioning::Handler>& prov,
                        const httpproxy::ProxyFunction& proxy,
                        const std::shared_ptr<const httpproxy::ProxiedClient>& client,
                        const config::Manifest& manifest, const std::string& cloudenvFlag);

// Takes the memory sink's crash text, once, and reports it.
void ReportPreviousPanic(Services& s);

// The log publisher; with `publish_log` or `publish_panic` given, carries out that command,
// prints its outcome and ends the process (exit code 0, or 1 when the upload failed).
void StartLogUpload(Services& s);

// The resource watchdog's figures and its profiling upload for this site.
watchdog::ResourceDeps ResourceWatchdogDeps(Services& s);
// Service mode only: the resource watchdog, which uploads the profiles before it restarts.
void StartResourceWatchdog(Services& s);

}  // namespace revozoro
