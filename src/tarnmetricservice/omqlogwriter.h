// Copies the metrics service's JSON log lines into the site controller's log: the message
// alone, at the line's level ("debug", "info", "warn", "error"; anything else INFO); the host
// adds its own time, level and caller. A line that is not such a JSON object is refused.
//
// Thread-safe: writes are serialised by the writer's lock.
#pragma once

#include <mutex>
#include <string_view>

#include "metrics/qellogger/qellogger.h"

namespace tarnmetrics {

class OMQLogWriter : public metrics::qellogger::Writer {
 public:
  errors::Status Write(std::string_view line) override;

 private:
  std::mutex mu_;
};

}  // namespace tarnmetrics
