#include "cloud/logpublisher.h"

#include <fmt/format.h>
#include <zlib.h>

#include "http/compress.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "pkg/log/log.h"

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
  if (options_.batchSize == 0) options_.batchSize = 1;
}

LogPublisher::~LogPublisher() {
  task_.request_stop();
  if (task_.joinable()) task_.join();
}

void LogPublisher::Start() {
  if (task_.joinable()) return;
  task_ = std::jthread([this](std::stop_token st) { senderRoutine(st); });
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
  if (*status == 413) return errors::Fail(errRequestTooLarge);
  return errors::Failf("could not publish logs, status code: {}", *status);
}

errors::Status LogPublisher::PublishSingleTestLog(const std::string& message) const {
  logger::LogEntry e{.Time = timeutil::Time::Now(),
                     .Level = logger::LogLevel::kWarn,
                     .Caller = "TEST LOG PUBLISHER",
                     .Message = message};
  std::string body;
  try {
    body = LogBody({e});
  } catch (const std::exception& ex) {
    return errors::Failf("error marshaling test log: {}", ex.what());
  }
  return PublishLogs(body);
}

void LogPublisher::senderRoutine(std::stop_token stop) {
  auto changes = connection_->StatusStream();
  bool connected = connection_->Connected();
  auto timer = std::chrono::steady_clock::now();  // fires at once
  std::vector<logger::LogEntry> pending;
  std::size_t sendSize = options_.batchSize;
  while (!stop.stop_requested()) {
    while (changes.HasNext()) connected = changes.Next();
    if (!connected) {
      if (!changes.Wait(stop)) return;
      continue;
    }
    if (auto now = std::chrono::steady_clock::now(); timer > now) {
      if (changes.WaitFor(stop, timer - now) || stop.stop_requested()) continue;
    }
    if (pending.empty()) {
      pending = memlogger_->Logs(options_.batchSize);
      sendSize = options_.batchSize;
      if (pending.empty()) {
        timer = std::chrono::steady_clock::now() + options_.retry;
        continue;
      }
    }
    const std::size_t take = std::min(sendSize, pending.size());
    std::string body;
    try {
      body = LogBody(std::vector<logger::LogEntry>(
          pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(take)));
    } catch (const std::exception&) {
      pending.clear();  // an entry that cannot be encoded never will be
      timer = std::chrono::steady_clock::now() + options_.retry;
      continue;
    }
    auto st = PublishLogs(body);
    auto now = std::chrono::steady_clock::now();
    if (st) {
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(take));
      timer = now;
    } else if (st.error().Is(errRequestTooLarge)) {
      if (take > 1) {
        sendSize = take / 2;  // the halves follow at once
      } else {
        logging::Warnf("could not send logs due to request too large");
        pending.erase(pending.begin());
      }
      timer = now;
    } else {
      timer = now + options_.retry;
    }
  }
}

}  // namespace cloud
