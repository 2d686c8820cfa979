// The core-dump collector in the place the metrics service keeps for it
// (metrics::service::Options::core_dumps).
#pragma once

#include <memory>

#include "metrics/corecollector/limits.h"
#include "metrics/service/coredumps.h"

namespace metrics::corecollector {

std::shared_ptr<service::CoreDumpCollector> NewServiceCoreDumps(Limits limits);

}  // namespace metrics::corecollector
