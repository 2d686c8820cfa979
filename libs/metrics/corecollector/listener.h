// One device's core-dump listener: a long poll on the device, renewed while nothing comes;
// when a dump is offered its metadata is gathered and the dump streams from the device's
// answer through a bounded buffer into the upload, never held whole. At most one dump per
// tick of the listener's hourly clock.
//
// Threads: the listener holds none while it waits. Turn runs one long poll (or one dump's
// collection) on the caller's thread, which carries the device transfer, and answers the wait
// before the next turn; a dump's metadata and upload run on one more thread for as long as
// that dump takes. Stopping ends a pending poll, the metadata retries and the upload.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "metrics/corecollector/clock.h"
#include "metrics/corecollector/limits.h"
#include "metrics/corecollector/target.h"
#include "metrics/corecollector/uploader.h"
#include "metrics/qellogger/qellogger.h"
#include "metrics/servicemetrics/metric.h"
#include "metrics/workunit/workunit.h"

namespace metrics::corelistener {

inline const errors::Sentinel ErrDevice504{"device returned 504"};

using UploadFunc =
    std::function<errors::Result<bool>(std::stop_token, corecollector::DumpStream,
                                       const corecollector::Metadata&, const qellogger::Logger&)>;

class CoredumpListener {
 public:
  CoredumpListener(TargetListener& target, workunit::WorkUnit unit, std::string env,
                   UploadFunc upload, servicemetrics::Emitter& emitter,
                   const corecollector::Limits& limits, corecollector::Clock& clock,
                   std::shared_ptr<const qellogger::Logger> log);

  // One turn: a long poll, and a dump's collection when one is offered. Answers the wait
  // before the next turn (zero: at once; after a 504 the 504 wait; after a collection the rest
  // of the hourly tick), or nullopt once stop has fired.
  std::optional<std::chrono::milliseconds> Turn(std::stop_token stop);
  // Logs the listener's end (once stopped).
  void Stopped();
  // Turns until stop, waiting on the clock between them.
  void CollectCoredumps(std::stop_token stop);
  // One collection: listen until a dump comes, then its metadata and upload.
  errors::Status Collect(std::stop_token stop);
  // The metadata of a dump announced at `at`.
  errors::Result<corecollector::Metadata> GetMetadata(std::stop_token stop,
                                                      const std::string& content_disposition,
                                                      std::chrono::system_clock::time_point at);

 private:
  struct Outcome;
  Outcome ListenOnce(std::stop_token stop);
  errors::Status Deliver(std::stop_token stop, const http::client::Response& head,
                         corecollector::DumpStream dump);

  // The end of the current tick (set by the first turn).
  std::optional<std::chrono::system_clock::time_point> tick_end_;
  TargetListener& target_;
  workunit::WorkUnit unit_;
  std::string env_;
  UploadFunc upload_;
  servicemetrics::Emitter& emitter_;
  const corecollector::Limits& limits_;
  corecollector::Clock& clock_;
  std::shared_ptr<const qellogger::Logger> log_;
};

}  // namespace metrics::corelistener
