/*
 * Sends buffered log entries in small steps run by a timer. Start takes the status stream, arms
 * the timer and lets status changes wake it; each run of senderRoutine then reads the newest flag,
 * refills the held batch if it is empty, encodes its front part and posts it through PublishLogs.
 * The outcome decides what leaves the batch and how long the timer rests. Batch, send size, due
 * time and flag have no lock, because once Start has set them up just the runs touch them.
 * PublishLogs and PublishSingleTestLog use none of that state, so they work without Start.
 */
#include "cloud/logpublisher.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/log/log.h"
#include "http/compress.h"

namespace cloud {

std::string LogBody(const std::vector<logger::LogEntry>& entries) {
  nlohmann::json logs = nlohmann::json::array();
  for (const auto& e : entries) logs.push_back(logger::ToJson(e));
  return nlohmann::json{{"logs", std::move(logs)}}.dump();
}

LogPublisher::LogPublisher(std::shared_ptr<logger::MemLogger> memlogger,
                           std::shared_ptr<const connection> conn,
                           std::shared_ptr<const Publisher> publisher, LogPublisherOptions options)
    : memlogger_(std::move(memlogger)),
      connection_(std::move(conn)),
      publisher_(std::move(publisher)),
      options_(std::move(options)) {
  // A size of zero would make take zero as well, and posting no entries removes nothing from the
  // batch.
  if (options_.batchSize == 0) options_.batchSize = 1;
  options_.timer = OrProcessTimers(std::move(options_.timer));
}

LogPublisher::~LogPublisher() {
  wakes_.Stop();
  task_.Stop();
}

void LogPublisher::Start() {
  if (task_.Active()) return;
  // The stream is taken before the flag is read, so a change between the two calls still shows up
  // in the stream; the other way round it could be missed.
  changes_ = connection_->StatusStream();
  connected_ = connection_->Connected();
  timer_ = std::chrono::steady_clock::now();  // fires at once
  sendSize_ = options_.batchSize;
  // Copied before the task starts: from then on the runs read changes_, and a later copy would
  // race with them.
  auto wakes = changes_;
  task_ = options_.timer(std::chrono::nanoseconds::zero(),
                         [this](std::stop_token st) { return senderRoutine(st); });
  wakes_ = eventsource::Follow(std::move(wakes), [this](const bool&) { task_.Wake(); });
}

errors::Status LogPublisher::PublishLogs(const std::string& json) const {
  auto body = http::CompressBody(json, "gzip", Z_DEFAULT_COMPRESSION);
  if (!body) return errors::Wrap(body.error(), "could not publish logs, err");
  auto status = publisher_->TLS().PublishUsingCachedJWT({.Data = std::move(*body),
                                                         .Digest = BodyDigest(json),
                                                         .URL = options_.url,
                                                         .HTTPRequestMethod = "POST",
                                                         .ContentType = "application/json",
                                                         .ContentEncoding = "gzip"});
  if (!status) return errors::Wrap(status.error(), "could not publish logs, err");
  if (*status == 200 || *status == 202 || *status == 204) return {};
  // Returned unwrapped so that senderRoutine can recognise it with Is and shrink the batch instead
  // of pausing.
  if (*status == 413) return errors::Fail(errRequestTooLarge);
  return errors::Failf("could not publish logs, status code: {}", *status);
}

errors::Status LogPublisher::PublishSingleTestLog(const std::string& message) const {
  logger::LogEntry e{.Time = timeutil::Time::Now(),
                     .Level = logger::LogLevel::kWarn,
                     .Caller = "TEST LOG PUBLISHER",
                     .Message = message};
  std::string body;
  // Serialising throws when a string is not valid UTF-8, which a caller's message may be; the
  // exception becomes a Status here.
  try {
    body = LogBody({e});
  } catch (const std::exception& ex) {
    return errors::Failf("error marshaling test log: {}", ex.what());
  }
  return PublishLogs(body);
}

// Each run does one step of the old loop and says when the next is due: at once after a
// batch went (or was halved), the retry pause after a failure or an empty log, the timer's
// rest when a change woke it early, and only a change while disconnected.
utils::Scheduler::Next LogPublisher::senderRoutine(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  if (stop.stop_requested()) return std::nullopt;
  while (changes_.HasNext()) connected_ = changes_.Next();
  if (!connected_) return kUntilWoken;
  // A wake does not shorten the pause: woken 12 s into a 30 s retry, the run returns the remaining
  // 18 s.
  if (auto now = Clock::now(); timer_ > now) return timer_ - now;
  if (pending_.empty()) {
    pending_ = memlogger_->Logs(options_.batchSize);
    // The full size comes back with a new batch only, so after a 413 the rest of the old batch
    // keeps going out in the reduced size.
    sendSize_ = options_.batchSize;
    if (pending_.empty()) {
      timer_ = Clock::now() + options_.retry;
      return options_.retry;
    }
  }
  const std::size_t take = std::min(sendSize_, pending_.size());
  std::string body;
  try {
    body = LogBody(std::vector<logger::LogEntry>(
        pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(take)));
  } catch (const std::exception&) {
    pending_.clear();  // an entry that cannot be encoded never will be
    timer_ = Clock::now() + options_.retry;
    return options_.retry;
  }
  auto st = PublishLogs(body);
  if (stop.stop_requested()) return std::nullopt;
  // Read after the post, so a slow request does not eat into the retry pause.
  auto now = Clock::now();
  if (st) {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(take));
    timer_ = now;
  } else if (st.error().Is(errRequestTooLarge)) {
    // Halving cannot reach zero because take is at least 2 here: 5 entries become 2, then 1.
    if (take > 1) {
      sendSize_ = take / 2;  // the halves follow at once
    } else {
      logging::Warnf("could not send logs due to request too large");
      pending_.erase(pending_.begin());
    }
    timer_ = now;
  } else {
    timer_ = now + options_.retry;
    return options_.retry;
  }
  return std::chrono::nanoseconds::zero();
}

}  // namespace cloud
