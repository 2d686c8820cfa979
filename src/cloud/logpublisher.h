// The log publisher: drains the process's in-memory log and posts its entries to the cloud
// ("/logs", gzip, digest of the JSON), a batch of at most 100 at a time while the site is
// connected. A batch the cloud cannot take (413) is halved until it fits; an entry refused on
// its own is dropped with a warning. Any other failure keeps the batch and tries again after
// the retry pause (30 s); a disconnection pauses the task with the batch kept.
//
//   auto lp = std::make_shared<cloud::LogPublisher>(memLog, heartbeat, publisher, options);
//   lp->Start();
//
// Thread safety: the task is the only consumer of the memory log; PublishLogs and
// PublishSingleTestLog may be called from any thread. The destructor stops and joins the task.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "cloud/heartbeat.h"
#include "cloud/publisher.h"
#include "pkg/errors/errors.h"
#include "pkg/log/logger/logger.h"

namespace cloud {

// {"logs": [entries]}, oldest first.
std::string LogBody(const std::vector<logger::LogEntry>& entries);

struct LogPublisherOptions {
  std::string url;  // template of POST "/logs" on the cloud API host
  std::size_t batchSize = 100;
  std::chrono::nanoseconds retry = std::chrono::seconds(30);
};

class LogPublisher {
 public:
  LogPublisher(std::shared_ptr<logger::MemLogger> memlogger, std::shared_ptr<const connection> conn,
               std::shared_ptr<const Publisher> publisher, LogPublisherOptions options);
  ~LogPublisher();
  LogPublisher(const LogPublisher&) = delete;
  LogPublisher& operator=(const LogPublisher&) = delete;

  // Starts the sender task (once) and returns.
  void Start();
  // Sends one JSON body: errRequestTooLarge on 413, "could not publish logs, err: %v",
  // "could not publish logs, status code: %d".
  errors::Status PublishLogs(const std::string& json) const;
  // One warning entry now, caller "TEST LOG PUBLISHER", with the message.
  errors::Status PublishSingleTestLog(const std::string& message) const;

 private:
  void senderRoutine(std::stop_token stop);

  std::shared_ptr<logger::MemLogger> memlogger_;
  std::shared_ptr<const connection> connection_;
  std::shared_ptr<const Publisher> publisher_;
  LogPublisherOptions options_;
  std::jthread task_;  // last: stopped before the members it uses go
};

}  // namespace cloud
