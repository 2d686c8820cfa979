/*
 * Holds a long poll open to a device and, when it answers 200, passes the dump on to an upload
 * while it is still arriving. ListenOnce makes one poll and sorts its end into an Outcome. Turn
 * translates that into the wait before the next turn, CollectCoredumps loops over Turn on the
 * calling thread, and Collect repeats polls until a delivery or an error. During a dump, the
 * polling thread writes into a bounded pipe and a second thread runs Deliver, which gets metadata
 * before it uploads from that pipe.
 */
#include "metrics/corecollector/listener.h"

#include <fmt/format.h>

#include <charconv>
#include <thread>

#include "base/utils/threadname.h"
#include "metrics/corecollector/pipe.h"
#include "metrics/servicemetrics/metric.h"

namespace metrics::corelistener {

namespace {

using corecollector::BoundedPipe;
using corecollector::DumpStream;
using qellogger::Level;

// Gives -1 for a length that is absent, negative, too large for int64_t or not purely digits:
// "12a" parses as 12 but stops before the end, so it is refused. Zero is a valid length.
int64_t DeclaredLength(const http::client::Response& r) {
  auto v = r.header.Get("Content-Length");
  int64_t n = -1;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size() || n < 0) return -1;
  return n;
}

}  // namespace

// How one poll ended. The result is read for kDelivered and kError; for the other two kinds the
// callers look at the kind alone.
struct CoredumpListener::Outcome {
  enum Kind { kDelivered, kRenew, k504, kError } kind;
  errors::Status result;
};

CoredumpListener::CoredumpListener(TargetListener& target, workunit::WorkUnit unit, std::string env,
                                   UploadFunc upload, servicemetrics::Emitter& emitter,
                                   const corecollector::Limits& limits, corecollector::Clock& clock,
                                   std::shared_ptr<const qellogger::Logger> log)
    : target_(target),
      unit_(std::move(unit)),
      env_(std::move(env)),
      upload_(std::move(upload)),
      emitter_(emitter),
      limits_(limits),
      clock_(clock),
      log_(log ? std::move(log) : qellogger::Current()) {}

// Returns how long to wait before the next turn, zero for at once, or nullopt when the listener is
// to end. A failed poll or upload is logged and does not end it; only a stop does.
std::optional<std::chrono::milliseconds> CoredumpListener::Turn(std::stop_token stop) {
  using std::chrono::milliseconds;
  // Set on the first turn and kept between turns, so renewed polls and waits after a 504 do not
  // move the tick.
  if (!tick_end_) tick_end_ = clock_.Now() + limits_.listen_tick;
  auto o = ListenOnce(stop);
  errors::Status result;
  switch (o.kind) {
    case Outcome::kRenew:
      if (stop.stop_requested()) return std::nullopt;
      return milliseconds(0);
    case Outcome::k504:
      if (stop.stop_requested()) return std::nullopt;
      return limits_.wait_after_504;
    case Outcome::kDelivered:
      result = o.result;
      break;
    case Outcome::kError:
      // Cancellation is passed on unwrapped and is not logged below, because a stop is no failure.
      result = o.result.error().Is(http::client::ErrCanceled)
                   ? o.result
                   : errors::Wrap(o.result.error(), "listening failed");
      break;
  }
  if (!result && !result.error().Is(http::client::ErrCanceled))
    log_->Log(Level::kError,
              fmt::format("Got error while listening: {}", result.error().Message()));
  if (stop.stop_requested()) return std::nullopt;
  // Ticks keep a fixed grid. With a one-hour tick due at 11:00, a poll that ends at 10:20 waits 40
  // minutes and the next tick becomes 12:00. One that ends at 12:30 returns zero and the next tick
  // becomes 13:00.
  auto now = clock_.Now();
  if (now >= *tick_end_) {
    // The ticker holds one tick: a collection that spanned it is followed at once.
    while (*tick_end_ <= now) *tick_end_ += limits_.listen_tick;
    return milliseconds(0);
  }
  auto wait = std::chrono::duration_cast<milliseconds>(*tick_end_ - now);
  *tick_end_ += limits_.listen_tick;
  return wait;
}

void CoredumpListener::Stopped() { log_->Log(Level::kInfo, "Context done, stopping listening"); }

void CoredumpListener::CollectCoredumps(std::stop_token stop) {
  // The condition tests whether there is a value, not whether it is zero, so a zero wait polls
  // again without sleeping. A sleep cut short by the stop ends the loop.
  while (auto wait = Turn(stop)) {
    if (wait->count() > 0 && !clock_.Sleep(*wait, stop)) break;
  }
  Stopped();
}

// Unlike Turn it knows no ticks: renewals and 504s are handled inside, and the first delivery or
// error is returned to the caller.
errors::Status CoredumpListener::Collect(std::stop_token stop) {
  while (true) {
    auto o = ListenOnce(stop);
    switch (o.kind) {
      case Outcome::kDelivered:
        return o.result;
      case Outcome::kRenew:
        continue;
      case Outcome::k504:
        if (!clock_.Sleep(limits_.wait_after_504, stop))
          return errors::Fail(http::client::ErrCanceled);
        continue;
      case Outcome::kError:
        if (o.result.error().Is(http::client::ErrCanceled)) return o.result;
        return errors::Wrap(o.result.error(), "listening failed");
    }
  }
}

CoredumpListener::Outcome CoredumpListener::ListenOnce(std::stop_token stop) {
  // The poll has its own stop source, which the caller's stop, the poll timer and the dump's close
  // can each trigger. The upload gets the caller's token instead, so ending the poll does not by
  // itself cancel the upload.
  std::stop_source child;
  std::stop_callback relay(stop, [&child] { child.request_stop(); });
  auto poll = unit_.IsHttps() ? limits_.https_poll : limits_.http_poll;
  std::unique_ptr<corecollector::Timer> timer =
      clock_.After(poll, [&child] { child.request_stop(); });

  std::shared_ptr<BoundedPipe> pipe;
  std::jthread worker;
  // Written by the worker and read only after the join, so it needs no lock.
  errors::Status delivered_result;
  bool delivered = false;

  http::client::Sink sink;
  sink.headers = [&](const http::client::Response& head) -> errors::Status {
    // Ok lets the exchange finish, so that the status is judged after Listen returns.
    if (head.status_code != 200) return errors::Ok();
    // The time limit covers the wait for an answer, not the dump. Disarming before the check
    // matters: in the other order the timer could fire in between and cut off a dump already
    // accepted.
    timer.reset();
    // The poll's time ran out just as the answer came: poll again.
    if (child.stop_requested()) return errors::Fail(http::client::ErrCanceled);
    delivered = true;
    pipe = std::make_shared<BoundedPipe>(limits_.buffer_bytes, limits_.dump_stall);
    DumpStream dump{pipe,
                    [p = pipe, &child] {
                      p->CloseRead();
                      child.request_stop();
                    },
                    DeclaredLength(head)};
    // Head and dump are copied, since the callback's arguments and locals are gone while the
    // worker still runs. The close after Deliver also runs when the upload ended early, so the
    // poll does not go on for a dump nobody reads.
    worker = std::jthread([this, head, dump, stop, &delivered_result] {
      utils::SetThreadName("core-upload");
      delivered_result = Deliver(stop, head, dump);
      dump.close();
    });
    return errors::Ok();
  };
  // Bodies of other answers are dropped as they come.
  sink.data = [&](std::string_view d) -> errors::Status {
    return delivered ? pipe->Write(d) : errors::Ok();
  };

  auto res = target_.Listen(child.get_token(), unit_, sink);
  timer.reset();
  if (delivered) {
    // The write end must be closed before the join, or the worker could wait for more data while
    // this thread waits for the worker. The error form marks the dump as broken off instead of
    // complete.
    if (res) {
      pipe->CloseWrite();
    } else {
      pipe->CloseWriteWithError(res.error());
    }
    worker.join();
    // Once a dump was accepted the delivery's result counts, even if the poll itself failed.
    return {Outcome::kDelivered, delivered_result};
  }
  if (!res) {
    // The caller's stop also cancels the child, so both look the same in the error. Checking stop
    // first leaves one meaning for a cancellation below: the poll's time ran out, so poll again.
    if (stop.stop_requested()) return {Outcome::kError, errors::Fail(http::client::ErrCanceled)};
    if (res.error().Is(http::client::ErrCanceled)) return {Outcome::kRenew, {}};
    return {Outcome::kError, errors::Wrap(res.error(), "listening failed with")};
  }
  if (res->status_code == 504) return {Outcome::k504, errors::Fail(ErrDevice504)};
  return {Outcome::kError, errors::Failf("unknown response code: {}", res->status_code)};
}

errors::Status CoredumpListener::Deliver(std::stop_token stop, const http::client::Response& head,
                                         DumpStream dump) {
  emitter_.Emit(servicemetrics::NewMetric("CoreDumpRegistered", "Count", 1));
  // Taken once, before the metadata: it becomes the dump's timestamp and the start of the load
  // duration, which thus includes metadata retries and their waits.
  auto at = clock_.Now();
  auto meta = GetMetadata(stop, head.header.Get("Content-Disposition"), at);
  if (!meta) {
    dump.close();
    return errors::Wrap(meta.error(), "metadata get failed");
  }
  auto up = upload_(stop, std::move(dump), *meta, *log_);
  if (!up) return errors::Wrap(up.error(), "upload failed");
  // The upload's value separates two successes: true is timed as a load, false is counted as rate
  // limited and is still no error.
  if (*up) {
    emitter_.Emit(servicemetrics::NewMetric(
        "CoreLoadDuration", "Seconds", std::chrono::duration<double>(clock_.Now() - at).count()));
  } else {
    emitter_.Emit(servicemetrics::NewMetric("CoreDumpRateLimited", "Count", 1));
  }
  return errors::Ok();
}

errors::Result<corecollector::Metadata> CoredumpListener::GetMetadata(
    std::stop_token stop, const std::string& content_disposition,
    std::chrono::system_clock::time_point at) {
  errors::Result<corecollector::Metadata> meta = errors::Fail("no attempt");
  // The wait doubles after each failure and none follows the last one. With the defaults, five
  // attempts are separated by 5, 10, 20 and 40 seconds, 75 in all.
  auto wait = limits_.metadata_first_wait;
  for (int attempt = 1;; attempt++) {
    meta = target_.GetTargetMetaData(stop, unit_);
    if (meta) break;
    if (attempt >= limits_.metadata_attempts)
      return errors::Wrap(meta.error(), "failed to get device metadata");
    if (!clock_.Sleep(wait, stop)) return errors::Fail(http::client::ErrCanceled);
    wait *= 2;
  }
  auto& m = *meta;
  m["timestamp"] = servicemetrics::FormatUTCSeconds(at);
  const std::string fw = m["root.Properties.Firmware.Version"];
  // From here on extra fields are best effort: a failed check or request is logged and its field
  // left out, and the upload still goes ahead. The device is asked for its feature diff only if
  // the firmware has the flag.
  if (auto has = corefile::CheckFirmwareHasFeatureFlag(fw); !has) {
    log_->Log(Level::kWarn,
              fmt::format("An error occurred trying to check if fw has featureflag: {}",
                          has.error().Message()));
  } else if (*has) {
    if (auto diff = target_.GetTargetFeatureDiff(stop, unit_); !diff) {
      log_->Log(Level::kDebug,
                fmt::format("Failed to get feature diff: {}", diff.error().Message()));
    } else {
      m["feature_diff"] = *diff;
    }
  }
  if (!unit_.GetEndpoint().empty()) m["endpoint"] = unit_.GetEndpoint();
  m["Env"] = env_;
  if (auto has = corefile::FirmwareHasCorefileID(fw); !has) {
    log_->Log(Level::kWarn, fmt::format("Failed to check if firmware has corefile ID: {}",
                                        has.error().Message()));
  } else if (*has) {
    // The id comes from the header of the dump's own answer, so no further request is needed.
    if (auto id = corefile::ParseOutCorefileID(content_disposition); !id) {
      log_->Log(Level::kWarn,
                fmt::format("Failed to parse core_file_id: {}", id.error().Message()));
    } else {
      m["core_file_id"] = *id;
    }
  }
  return meta;
}

}  // namespace metrics::corelistener
