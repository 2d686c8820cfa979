// The event envelope and the sender of device events to the cloud metadata-event service.
//
// Each accepted event is wrapped in a CloudEvents-style envelope and posted to "<base>/events"
// with the site JWT; a post answered 500 or above is tried again after a pause, up to three
// attempts; only 202 is success. Posts run on at most 8 workers fed by one bounded queue
// (1,000): when it is full the oldest waiting event is dropped and counted, so a slow or silent
// service never holds more than the queue in memory. The workers are a pool's, started as
// events wait and ended once idle for SenderOptions::idle, so a quiet site holds none. Each
// post takes its site JWT when it starts (not when its event was queued, so a backlog never
// goes out with expired tokens), and a queued or running post does not end with the stream
// attempt that delivered its event: only the sender's end abandons it. Posts
// reuse the client's kept-alive connections; once no post has run for that long, a timer
// closes them.
//
// Thread-safety: sendMetadataEvent may be called from any thread. The destructor stops the
// workers (posts under way are abandoned) and joins them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "base/utils/pool.h"
#include "base/utils/scheduler.h"
#include "base/utils/settings.h"
#include "metadataevents/metadata/metadata.h"

namespace metadataevents::metadata {

inline constexpr char kEventTypeBase[] = "com.tarn.mes.event";

// The envelope as JSON text, members in the order of the format.
std::string createMetadataEvent(const std::string& orgID, const std::string& deviceKey,
                                const EventJSON& event, const std::string& fullNiceName,
                                const std::string& id, std::chrono::system_clock::time_point time);

// RFC 3339 in UTC with up to nine fraction digits, trailing zeros left out: "...T10:00:00.5Z".
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);

// Where the schedule filter hands the events it keeps.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // An error when the envelope could not be made; otherwise the event is queued. The attempt
  // is that of the delivering stream.
  virtual errors::Status sendMetadataEvent(std::stop_token attempt, const std::string& deviceKey,
                                           const EventJSON& event,
                                           const std::string& fullNiceName) = 0;
};

// Settings (TARN_SC_METADATA_<NAME>): SENDER_WORKERS, SENDER_QUEUE, POST_TIMEOUT, IDLE_TIMEOUT.
struct SenderOptions {
  std::size_t workers = 8;
  std::size_t queue = 1000;
  int attempts = 3;
  std::chrono::milliseconds pause = std::chrono::seconds(1);  // after an answer of 500 or above
  std::chrono::milliseconds timeout = std::chrono::seconds(10);
  std::chrono::milliseconds idle = std::chrono::seconds(30);  // then Doer::CloseIdle
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
};
SenderOptions SenderOptionsFromSettings(const utils::SettingLookup& lookup);

class EventSender final : public EventSink {
 public:
  EventSender(std::shared_ptr<CustomLogger> logger, Config config, std::shared_ptr<Doer> doer,
              std::shared_ptr<Signer> signer, SenderOptions options = {});
  ~EventSender() override;
  EventSender(const EventSender&) = delete;
  EventSender& operator=(const EventSender&) = delete;

  errors::Status sendMetadataEvent(std::stop_token attempt, const std::string& deviceKey,
                                   const EventJSON& event,
                                   const std::string& fullNiceName) override;
  errors::Status retrySendMetadataEvent(std::stop_token stop, int attempts,
                                        const std::string& token, const std::string& deviceKey,
                                        const std::string& body);

  uint64_t Dropped() const { return dropped_.load(); }
  std::size_t Queued() const;
  std::size_t Workers() const;  // alive now (tests)
  // Waits until nothing is queued or being posted; false on time-out (tests).
  bool WaitIdle(std::chrono::milliseconds timeout) const;

 private:
  struct Item {
    std::string deviceKey, body;
  };
  // Posts queued events until none is left (or the stop).
  void Drain(std::stop_token stop);
  // The scheduler's run: closes the kept connections once no post has run for the idle time.
  utils::Scheduler::Next CloseIfIdle();

  std::shared_ptr<CustomLogger> logger_;
  Config config_;
  std::shared_ptr<Doer> doer_;
  std::shared_ptr<Signer> signer_;
  SenderOptions options_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<Item> queue_;
  std::size_t busy_ = 0;      // posts under way
  std::size_t drainers_ = 0;  // drain jobs queued or running
  std::size_t starting_ = 0;  // of them, not yet at the queue
  bool connected_ = false;    // a post has run since the last CloseIdle
  std::chrono::steady_clock::time_point lastPost_;
  std::atomic<uint64_t> dropped_{0};
  mutable utils::WorkerPool pool_;
  utils::Periodic closeTimer_;  // last: stopped before the members it reads
};

}  // namespace metadataevents::metadata
