/*
 * Carries metrics from emitting threads to one consumer thread through a bounded deque, and
 * formats time points as UTC text. StartMetricsConsumer builds the channel, whose thread runs the
 * consumer's Consume against the channel itself as receiver. Emit, Next, NextFor and Close share
 * the deque and the closed flag under one mutex, with a condition variable to wake the reader.
 * Close sets the flag and then joins, so what is already queued can still be read.
 */
#include "metrics/servicemetrics/metric.h"

#include <fmt/format.h>

#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

#include "base/utils/threadname.h"

namespace metrics::servicemetrics {

Metric NewMetric(std::string name, std::string unit, double value) {
  return Metric(std::move(name), value, std::move(unit), std::chrono::system_clock::now());
}

namespace {

// The civil fields in UTC and the nanoseconds past the second.
std::tm CivilUTC(std::chrono::system_clock::time_point t, int64_t* nanos) {
  using namespace std::chrono;
  // floor rather than a cast keeps the remainder at zero or above before 1970 too: -1.5 s gives
  // second -2 and 500000000 ns.
  const auto secs = floor<seconds>(t);
  *nanos = duration_cast<nanoseconds>(t - secs).count();
  const std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return tm;
}

}  // namespace

std::string FormatUTCSeconds(std::chrono::system_clock::time_point t) {
  int64_t nanos = 0;
  const std::tm tm = CivilUTC(t, &nanos);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string FormatUTCText(std::chrono::system_clock::time_point t) {
  int64_t nanos = 0;
  const std::tm tm = CivilUTC(t, &nanos);
  std::string frac;
  if (nanos != 0) {
    // Nine digits keep the leading zeros, so 5000000 ns gives ".005000000" and then ".005". The
    // trimming loop stops because a nonzero value has a nonzero digit.
    frac = fmt::format(".{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
  }
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}{} +0000 UTC", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

QueueLimits QueueLimits::FromSettings(const utils::SettingLookup& lookup) {
  QueueLimits l;
  utils::ReadPositiveSetting(lookup, "TARN_SC_METRICS_MAX_PENDING_METRICS", l.max_pending);
  return l;
}

namespace {

class MetricsChannel final : public MetricsConsumer, public MetricsReceiver {
 public:
  MetricsChannel(std::shared_ptr<Consumer> consumer, ErrorHandler on_error, QueueLimits limits)
      : limits_(limits), consumer_(std::move(consumer)), on_error_(std::move(on_error)) {
    // The thread starts in the constructor body, once every member it may touch through this
    // object has been built.
    thread_ = std::jthread([this] {
      utils::SetThreadName("metrics-consume");
      consumer_->Consume(*this, on_error_);
    });
  }
  ~MetricsChannel() override { Close(); }

  void Emit(Metric m) override {
    std::lock_guard l(mu_);
    if (closed_) return;
    // One deque holds both parts, so the bound is their sum: with 2 and 3, the sixth unread metric
    // pushes out the first.
    if (q_.size() >= limits_.queue + limits_.max_pending) {
      q_.pop_front();
      ++dropped_;
    }
    q_.push_back(std::move(m));
    cv_.notify_one();
  }

  std::optional<Metric> Next() override {
    std::unique_lock l(mu_);
    // Closing alone does not end reading: a closed channel still hands out what is left, and only
    // closed and empty gives nullopt.
    cv_.wait(l, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return std::nullopt;
    Metric m = std::move(q_.front());
    q_.pop_front();
    // Asks the deque to give back memory left over from a burst.
    if (q_.empty()) q_.shrink_to_fit();
    return m;
  }

  std::optional<Metric> NextFor(std::chrono::milliseconds d, bool* closed) override {
    std::unique_lock l(mu_);
    // A timeout also lands here, so the closed flag is worked out afresh under the lock; it stays
    // false while metrics remain.
    cv_.wait_for(l, d, [&] { return !q_.empty() || closed_; });
    *closed = q_.empty() && closed_;
    if (q_.empty()) return std::nullopt;
    Metric m = std::move(q_.front());
    q_.pop_front();
    if (q_.empty()) q_.shrink_to_fit();
    return m;
  }

  void Close() override {
    {
      std::lock_guard l(mu_);
      closed_ = true;
      cv_.notify_all();
    }
    // Joining happens after the lock is released, since the consumer needs the mutex to drain the
    // queue. After the join the thread is no longer joinable, which makes a later Close a no-op.
    if (thread_.joinable()) thread_.join();
  }

  size_t Queued() const override {
    std::lock_guard l(mu_);
    // The split is computed, not stored: 25 metrics at a limit of 20 count as 20 queued and 5
    // waiting.
    return std::min(q_.size(), limits_.queue);
  }
  size_t Waiting() const override {
    std::lock_guard l(mu_);
    return q_.size() - std::min(q_.size(), limits_.queue);
  }
  uint64_t Dropped() const override {
    std::lock_guard l(mu_);
    return dropped_;
  }

 private:
  const QueueLimits limits_;
  std::shared_ptr<Consumer> consumer_;
  ErrorHandler on_error_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Metric> q_;
  bool closed_ = false;
  uint64_t dropped_ = 0;
  std::jthread thread_;
};

}  // namespace

std::unique_ptr<MetricsConsumer> StartMetricsConsumer(std::shared_ptr<Consumer> consumer,
                                                      ErrorHandler on_error, QueueLimits limits) {
  return std::make_unique<MetricsChannel>(std::move(consumer), std::move(on_error), limits);
}

}  // namespace metrics::servicemetrics
