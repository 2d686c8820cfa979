// The writers of the metrics service's log lines: the cloud adapter (lines into the gateway's
// logs chunker), the IPv4 filter in front of production writers, the fan-out to several
// writers, and the set-up of the service logger in its two stages.
//
// Thread-safe: the writers hold no state of their own beyond what their targets lock.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "metrics/qellogger/qellogger.h"

namespace metrics::logging {

// Every dotted quad (\d{1,3}.\d{1,3}.\d{1,3}.\d{1,3}, leftmost first, not overlapping)
// replaced by "<ip-address>"; four-part version numbers too.
std::string FilterMsg(std::string_view line);

// Lines go to the sink (the gateway client's SendLogLine); its failure is the result.
class CloudLoggerAdapter : public qellogger::Writer {
 public:
  using Sink = std::function<errors::Status(std::string_view line)>;
  explicit CloudLoggerAdapter(Sink sink) : sink_(std::move(sink)) {}
  errors::Status Write(std::string_view line) override { return sink_(line); }

 private:
  Sink sink_;
};

// Filters every line before handing it, with its level, to the inner writer.
class SensitiveDataWriter : public qellogger::Writer {
 public:
  explicit SensitiveDataWriter(std::shared_ptr<qellogger::Writer> inner)
      : inner_(std::move(inner)) {}
  errors::Status Write(std::string_view line) override { return inner_->Write(FilterMsg(line)); }
  errors::Status WriteLevel(qellogger::Level l, std::string_view line) override {
    return inner_->WriteLevel(l, FilterMsg(line));
  }

 private:
  std::shared_ptr<qellogger::Writer> inner_;
};

// Each writer gets the line in turn; one failing does not stop the next. The first failure is
// the result.
class MultiWriter : public qellogger::Writer {
 public:
  explicit MultiWriter(std::vector<std::shared_ptr<qellogger::Writer>> writers)
      : writers_(std::move(writers)) {}
  errors::Status Write(std::string_view line) override {
    return WriteLevel(qellogger::Level::kInfo, line);
  }
  errors::Status WriteLevel(qellogger::Level l, std::string_view line) override;

 private:
  std::vector<std::shared_ptr<qellogger::Writer>> writers_;
};

// The tracks whose lines are sent unfiltered: "alpha", "stage", "nightly".
bool UnfilteredTrack(std::string_view track);

// Stage 1: the host writer only (null: lines discarded), no version.
std::shared_ptr<qellogger::Logger> NewHostLogger(std::shared_ptr<qellogger::Writer> host,
                                                 qellogger::Clock clock = nullptr);
// Stage 2: the cloud sink, then the host writer; behind the filter unless the track is
// unfiltered; every line carries "version".
std::shared_ptr<qellogger::Logger> NewCloudLogger(CloudLoggerAdapter::Sink sink,
                                                  std::shared_ptr<qellogger::Writer> host,
                                                  std::string_view track, std::string version,
                                                  qellogger::Clock clock = nullptr);

}  // namespace metrics::logging
