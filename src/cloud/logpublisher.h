// The log publisher: drains the process's in-memory log and posts its entries to the cloud
// ("/logs", gzip, digest of the JSON), a batch of at most 100 at a time while the site is
// connected. A batch the cloud cannot take (413) is halved until it fits; an entry refused on
// its own is dropped with a warning. Any other failure keeps the batch and tries again after
// the retry pause (30 s); a disconnection pauses the sender with the batch kept. The sender is a
// timer of the process's scheduler that a change of the connected flag wakes: it holds no
// thread while it waits.
//
//   auto lp = std::make_shared<cloud::LogPublisher>(memLog, heartbeat, publisher, options);
//   lp->Start();
//
// Thread safety: the sender's runs (one at a time) are the only consumer of the memory log;
// PublishLogs and PublishSingleTestLog may be called from any thread. The destructor stops the
// sender and waits for a run in progress.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "base/log/logger/logger.h"
#include "cloud/heartbeat.h"
#include "cloud/publisher.h"
#include "cloud/timer.h"
#include "eventsource/follow.h"

namespace cloud {

// {"logs": [entries]}, oldest first.
std::string LogBody(const std::vector<logger::LogEntry>& entries);

struct LogPublisherOptions {
  std::string url;  // template of POST "/logs" on the cloud API host
  std::size_t batchSize = 100;
  std::chrono::nanoseconds retry = std::chrono::seconds(30);
  TimerStart timer;  // where the sender waits; empty: the process's scheduler
};

class LogPublisher {
 public:
  LogPublisher(std::shared_ptr<logger::MemLogger> memlogger, std::shared_ptr<const connection> conn,
               std::shared_ptr<const Publisher> publisher, LogPublisherOptions options);
  ~LogPublisher();
  LogPublisher(const LogPublisher&) = delete;
  LogPublisher& operator=(const LogPublisher&) = delete;

  // Starts the sender (once) and returns.
  void Start();
  // Sends one JSON body: errRequestTooLarge on 413, "could not publish logs, err: %v",
  // "could not publish logs, status code: %d".
  errors::Status PublishLogs(const std::string& json) const;
  // One warning entry now, caller "TEST LOG PUBLISHER", with the message.
  errors::Status PublishSingleTestLog(const std::string& message) const;

 private:
  // One step of the sender; the wait before the next.
  utils::Scheduler::Next senderRoutine(std::stop_token stop);

  std::shared_ptr<logger::MemLogger> memlogger_;
  std::shared_ptr<const connection> connection_;
  std::shared_ptr<const Publisher> publisher_;
  LogPublisherOptions options_;
  // The sender's own state, between its runs.
  eventsource::Stream<bool> changes_;
  bool connected_ = false;
  std::chrono::steady_clock::time_point timer_;  // the next send or fetch is due
  std::vector<logger::LogEntry> pending_;
  std::size_t sendSize_ = 0;
  utils::Periodic task_;         // stopped before the members its runs use
  eventsource::Follower wakes_;  // last: wakes task_; stopped first
};

}  // namespace cloud
