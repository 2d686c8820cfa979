/*
 * Builds the JSON envelope of a device event and delivers it over HTTP from a bounded queue.
 * sendMetadataEvent makes and queues the envelope in the caller's thread and starts a drain job
 * when the waiting events need one. Drain takes events singly, signs a token for each and hands
 * the post to retrySendMetadataEvent. mu_ guards the queue and its counters and is released during
 * a post; CloseIfIdle reads the same state from a timer to decide when idle connections may go.
 */
#include "metadataevents/metadata/sender.h"

#include <ctime>

#include "fmt/format.h"

namespace metadataevents::metadata {

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. For -1 ns,
  // secs 0 and frac -1 become -1 and 999999999, which prints 1969-12-31T23:59:59.999999999Z.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Padding to nine digits keeps the leading zeros: 5,000,000 ns gives 005000000, then 005. The
    // trimming ends because frac is not zero here.
    std::string f = fmt::format("{:09}", frac);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "Z";
}

std::string createMetadataEvent(const std::string& orgID, const std::string& deviceKey,
                                const EventJSON& event, const std::string& fullNiceName,
                                const std::string& id, std::chrono::system_clock::time_point time) {
  nlohmann::ordered_json data;
  // A key of exactly 12 characters is sent as a serial, another non-empty one as a device ID; an
  // empty key leaves both members out.
  if (deviceKey.size() == 12) {
    data["serial"] = deviceKey;
  } else if (!deviceKey.empty()) {
    data["deviceId"] = deviceKey;
  }
  data["eventData"] = ToJSON(event);
  nlohmann::ordered_json e;
  e["specversion"] = "1.0";
  e["type"] = fullNiceName.empty() ? std::string(kEventTypeBase)
                                   : fmt::format("{}.{}", kEventTypeBase, fullNiceName);
  e["subject"] = event.Topic;
  e["source"] = "metadata-events";
  e["time"] = FormatRFC3339Nano(time);
  e["id"] = fmt::format("metadata-events-{}", id);
  e["eventversion"] = "1";
  e["arn"] = fmt::format("arn:organization:{}::", orgID);
  e["datacontenttype"] = "application/json";
  e["data"] = std::move(data);
  // Invalid UTF-8 in an event is replaced instead of making dump throw, so one bad byte does not
  // lose the event.
  return e.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

SenderOptions SenderOptionsFromSettings(const utils::SettingLookup& lookup) {
  SenderOptions o;
  utils::ReadPositiveSetting(lookup, "TARN_SC_METADATA_SENDER_WORKERS", o.workers);
  utils::ReadPositiveSetting(lookup, "TARN_SC_METADATA_SENDER_QUEUE", o.queue);
  utils::ReadPositiveSetting(lookup, "TARN_SC_METADATA_POST_TIMEOUT", o.timeout);
  utils::ReadPositiveSetting(lookup, "TARN_SC_METADATA_IDLE_TIMEOUT", o.idle);
  return o;
}

EventSender::EventSender(std::shared_ptr<CustomLogger> logger, Config config,
                         std::shared_ptr<Doer> doer, std::shared_ptr<Signer> signer,
                         SenderOptions options)
    : logger_(std::move(logger)),
      config_(std::move(config)),
      doer_(std::move(doer)),
      signer_(std::move(signer)),
      options_(std::move(options)),
      pool_({.threads = std::max<std::size_t>(options_.workers, 1),
             .name = "metadata send",
             .idleTimeout = options_.idle}) {
  // pool_ was built before this body, with its own minimum of one. The same floor is needed by
  // sendMetadataEvent: with no workers it would never start a drain, and a queue bound of 0 would
  // pop from an empty deque.
  if (options_.workers == 0) options_.workers = 1;
  if (options_.queue == 0) options_.queue = 1;
  closeTimer_ = utils::Scheduler::Process().Start(
      options_.idle, [this](std::stop_token) { return CloseIfIdle(); });
}

EventSender::~EventSender() {
  closeTimer_.Stop();
  pool_.Stop();  // posts under way see the stop; queued drains end at once
}

// Returns the wait until the next check. With idle at 30 s and the last post ended 12 s ago, that
// is 18 s; with a drain queued or running it is a full idle period.
utils::Scheduler::Next EventSender::CloseIfIdle() {
  std::unique_lock l(mu_);
  if (!connected_ || drainers_ > 0) return options_.idle;
  const auto due = lastPost_ + options_.idle;
  if (const auto now = std::chrono::steady_clock::now(); now < due) return due - now;
  connected_ = false;
  l.unlock();
  doer_->CloseIdle();
  return options_.idle;
}

std::size_t EventSender::Workers() const { return pool_.Threads(); }

std::size_t EventSender::Queued() const {
  std::lock_guard l(mu_);
  return queue_.size();
}

bool EventSender::WaitIdle(std::chrono::milliseconds timeout) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, timeout, [&] { return queue_.empty() && busy_ == 0; });
}

errors::Status EventSender::sendMetadataEvent(std::stop_token attempt, const std::string& deviceKey,
                                              const EventJSON& event,
                                              const std::string& fullNiceName) {
  std::string body;
  try {
    // The event's ID and time are fixed here, so the time is that of acceptance and repeated posts
    // carry the same ID.
    body = createMetadataEvent(config_.OrgID, deviceKey, event, fullNiceName, NewUUID(),
                               options_.now());
  } catch (const std::exception& e) {
    return errors::Failf("could not marshal event: {}", e.what());
  }
  logger_->Info(fmt::format("Sending event topic: {}, OrgId: {}, SiteId: {}", event.Topic,
                            config_.OrgID, config_.SiteID));
  // The token is taken when the event is posted: one taken now could expire while the event
  // waits behind a slow service. The post does not end with the stream attempt either, so
  // an event already accepted survives its stream's restart.
  (void)attempt;
  uint64_t dropped = 0;
  bool drain = false;
  {
    std::lock_guard l(mu_);
    if (queue_.size() >= options_.queue) {
      queue_.pop_front();
      dropped = ++dropped_;
    }
    queue_.push_back(Item{deviceKey, std::move(body)});
    // One more drain when those on their way do not cover the queue and the bound allows.
    drain = starting_ < queue_.size() && drainers_ < options_.workers;
    // Two events queued before a drain has run give starting_ 1 against a size of 2, so a second
    // drain starts. When all allowed drains are busy none is added; one of them takes the event
    // after its post.
    if (drain) {
      ++drainers_;
      ++starting_;
    }
  }
  if (drain && !pool_.Submit([this](std::stop_token st) { Drain(st); })) {
    std::lock_guard l(mu_);  // the sender is stopping
    // Undo the counts, or CloseIfIdle would see a drain that never ends.
    --drainers_;
    --starting_;
  }
  // The first drop and every thousandth: a long outage must not flood the log.
  if (dropped == 1 || (dropped != 0 && dropped % 1000 == 0)) {
    logger_->Warn(
        fmt::format("event queue full ({} waiting): dropped the oldest event, {} dropped so far",
                    options_.queue, dropped));
  }
  return {};
}

void EventSender::Drain(std::stop_token stop) {
  std::unique_lock l(mu_);
  --starting_;
  for (;;) {
    // The empty check and the decrement share one lock hold: an event queued earlier is taken by
    // this drain, one queued later sees the lower count and can start another.
    if (stop.stop_requested() || queue_.empty()) {
      --drainers_;
      cv_.notify_all();
      return;
    }
    Item item = std::move(queue_.front());
    queue_.pop_front();
    // Raised in the same lock hold as the removal, so WaitIdle never finds an event neither queued
    // nor busy.
    ++busy_;
    l.unlock();
    {
      // The post ends with the sender only.
      auto r = [&]() -> errors::Status {
        auto token = signer_->GenerateSignedToken(config_.SiteID, config_.OrgID);
        if (!token) return errors::Wrap(token.error(), "could not generate signed token, err");
        return retrySendMetadataEvent(stop, options_.attempts, *token, item.deviceKey, item.body);
      }();
      if (!r) logger_->Info(fmt::format("could not send event: {}", r.error().Message()));
    }
    l.lock();
    --busy_;
    connected_ = true;
    lastPost_ = std::chrono::steady_clock::now();
    cv_.notify_all();
  }
}

errors::Status EventSender::retrySendMetadataEvent(std::stop_token stop, int attempts,
                                                   const std::string& token,
                                                   const std::string& deviceKey,
                                                   const std::string& body) {
  // Only an answer of 500 or above goes round again; a failed request or another status returns at
  // once. With 3 attempts there are at most two pauses, and with 0 nothing is posted and the final
  // error is returned.
  for (int i = 0; i < attempts; ++i) {
    if (i > 0) {
      std::mutex m;
      std::condition_variable_any pause;
      std::unique_lock l(m);
      pause.wait_for(l, stop, options_.pause, [] { return false; });
      if (stop.stop_requested()) {
        return errors::Fail("could not send request: context canceled");
      }
    }
    http::client::Request req;
    req.method = "POST";
    req.url = fmt::format("{}/events", config_.BackendURL);
    req.body = body;
    // Each attempt gets its own correlation ID, while token and body stay the same.
    const std::string corrID = fmt::format("tarn-metadata-events-{}-{}", deviceKey, NewUUID());
    req.header.Set(kSiteJWTHeader, token);
    req.header.Set("User-Agent", "TARNMetadataService");
    req.header.Set(kCorrelationIDHeader, corrID);
    req.header.Set("Content-Type", "application/json");
    req.stop = stop;
    req.timeout = options_.timeout;
    req.max_response_body_bytes = config_.MaxAnswerBytes;
    logger_->Info(fmt::format("Sending event to backend, corrId: {}", corrID));
    auto resp = doer_->Do(req);
    if (!resp) return errors::Wrap(resp.error(), "could not send request");
    if (resp->status_code >= 500) continue;
    if (resp->status_code == 202) return {};
    return errors::Failf("failed to send event to backend, statusCode {}, body: {}",
                         resp->status_code, resp->body);
  }
  return errors::Failf("failed to send event to backend after {} attempts", attempts);
}

}  // namespace metadataevents::metadata
