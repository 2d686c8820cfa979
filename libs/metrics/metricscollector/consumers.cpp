/*
 * Passes the collectors' metrics on: one emitter hands each metric to several sources, and two
 * consumers drain a queue until it ends, one into the log and one in batches to the gateway.
 */
#include "metrics/metricscollector/consumers.h"

#include <fmt/format.h>

#include "metrics/qellogger/qellogger.h"

namespace metrics::collectionhelpers {

void FanoutEmitter::Emit(servicemetrics::Metric m) {
  for (auto* s : sources_) s->Emit(m);
}

std::string LoggingMetricsConsumer::Format(const servicemetrics::Metric& m) {
  return fmt::format("{{name:{} value:{} unit:{} timestamp:{}}}", m.GetName(), m.GetValue(),
                     m.GetUnit(), servicemetrics::FormatUTCText(m.GetTimestamp()));
}

void LoggingMetricsConsumer::Consume(servicemetrics::MetricsReceiver& queue,
                                     const servicemetrics::ErrorHandler&) {
  while (auto m = queue.Next()) qellogger::Infof("{} Metric: {}", subsystem_, Format(*m));
}

}  // namespace metrics::collectionhelpers

namespace metrics::metricsconsumer {

void MetricsConsumer::Consume(servicemetrics::MetricsReceiver& queue,
                              const servicemetrics::ErrorHandler& on_error) {
  bool closed = false;
  while (!closed) {
    std::vector<monitor::Metric> batch;
    while (batch.size() < kBatch) {
      auto m = queue.NextFor(flush_, &closed);
      // No metric within the flush time, or a closed queue, ends the batch early, so 45 queued
      // metrics go out as 20, 20 and 5.
      if (!m) break;
      batch.push_back({m->GetName(), m->GetTimestamp(), m->GetValue(), m->GetUnit()});
    }
    // An idle period sends nothing; continue goes back to the loop test, which ends the loop once
    // the queue is closed.
    if (batch.empty()) continue;
    monitor::MetricData data{dims_, std::move(batch), ns_};
    // A batch that fails is reported and dropped, not sent again.
    if (auto st = client_(stop_, timeout_, data); !st) {
      on_error(errors::Error::Wrap(st.error(), "failed to push metrics to monitor"));
    }
  }
}

}  // namespace metrics::metricsconsumer
