/*
 * Builds the service's loggers and the line handling under them. On a filtered track a line goes
 * from the logger through the IPv4 filter to a fan-out, which calls the cloud sink and then the
 * host writer. On the exempt tracks the logger holds those two writers directly.
 */
#include "metrics/logging/logging.h"

#include <re2/re2.h>

namespace metrics::logging {

std::string FilterMsg(std::string_view line) {
  // RE2's \d is ASCII digits only, and its matches are leftmost-first and disjoint.
  static const RE2 kIPv4(R"(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})");
  std::string out(line);
  // The pattern has no word boundaries, so "1234.1.1.1" becomes "1<ip-address>".
  RE2::GlobalReplace(&out, kIPv4, "<ip-address>");
  return out;
}

errors::Status MultiWriter::WriteLevel(qellogger::Level l, std::string_view line) {
  errors::Status first = errors::Ok();
  for (const auto& w : writers_) {
    auto s = w->WriteLevel(l, line);
    // A Status tests true when ok, so first is set once and later failures are dropped.
    if (!s && first) first = s;
  }
  return first;
}

bool UnfilteredTrack(std::string_view track) {
  return track == "alpha" || track == "stage" || track == "nightly";
}

std::shared_ptr<qellogger::Logger> NewHostLogger(std::shared_ptr<qellogger::Writer> host,
                                                 qellogger::Clock clock) {
  std::vector<std::shared_ptr<qellogger::Writer>> ws;
  if (host) ws.push_back(std::move(host));
  return std::make_shared<qellogger::Logger>(std::move(ws), qellogger::Level::kDebug, "",
                                             std::move(clock));
}

std::shared_ptr<qellogger::Logger> NewCloudLogger(CloudLoggerAdapter::Sink sink,
                                                  std::shared_ptr<qellogger::Writer> host,
                                                  std::string_view track, std::string version,
                                                  qellogger::Clock clock) {
  std::vector<std::shared_ptr<qellogger::Writer>> ws;
  ws.push_back(std::make_shared<CloudLoggerAdapter>(std::move(sink)));
  if (host) ws.push_back(std::move(host));
  if (!UnfilteredTrack(track)) {
    // One filter in front of both, so both get the same cleaned line.
    auto tee = std::make_shared<MultiWriter>(std::move(ws));
    // The fan-out has taken the contents of ws, so the list is refilled with the filter as its one
    // writer.
    ws = {std::make_shared<SensitiveDataWriter>(std::move(tee))};
  }
  return std::make_shared<qellogger::Logger>(std::move(ws), qellogger::Level::kDebug,
                                             std::move(version), std::move(clock));
}

}  // namespace metrics::logging
