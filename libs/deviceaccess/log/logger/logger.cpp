/*
 * Delivers log entries in queue order on one background thread, so callers do not wait for the
 * output itself unless the queue is full. LogWithVarCallerLine adds to the bounded queue, the
 * thread started by the constructor empties it, and Close lets that thread finish what is queued
 * before joining it. One mutex guards the queue and the closed flag, and one condition variable
 * serves both sides.
 */
#include "deviceaccess/log/logger/logger.h"

#include <cstdio>

#include "fmt/format.h"
#include "pkg/timeutil/time.h"

namespace deviceaccess::logger {
namespace {
constexpr size_t kQueueSize = 1000;
}

const char* LevelName(Level l) {
  switch (l) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

void ConsoleLogger::Log(const Entry& e) {
  std::fputs(fmt::format("{} {} {}: {}\n", e.time, LevelName(e.level), e.caller, e.message).c_str(),
             stdout);
  std::fflush(stdout);
}

Handler::Handler(Level level, std::vector<std::shared_ptr<Logger>> loggers)
    : level_(level), loggers_(std::move(loggers)) {
  thread_ = std::thread([this] {
    std::unique_lock l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return closed_ || !queue_.empty(); });
      if (queue_.empty()) break;  // closed and drained
      Entry e = std::move(queue_.front());
      queue_.pop_front();
      cv_.notify_all();
      // Loggers run without the lock, so callers can queue entries during slow output.
      l.unlock();
      for (auto& lg : loggers_) lg->Log(e);
      l.lock();
    }
    for (auto& lg : loggers_) lg->Close();
  });
}

Handler::~Handler() { Close(); }

std::string Handler::Caller(const std::source_location& where) {
  std::string_view file = where.file_name();
  constexpr std::string_view kRoot = "deviceaccess/";
  if (size_t p = file.rfind(kRoot); p != std::string_view::npos)
    file.remove_prefix(p + kRoot.size());
  if (size_t dot = file.rfind('.'); dot != std::string_view::npos) file = file.substr(0, dot);
  return fmt::format("{}({})", file, where.line());
}

void Handler::LogWithVarCallerLine(Level level, const std::source_location& where,
                                   std::string message) {
  if (static_cast<int>(level) < static_cast<int>(level_)) return;
  std::unique_lock l(mu_);
  if (closed_) return;
  cv_.wait(l, [&] { return closed_ || queue_.size() < kQueueSize; });
  // Close may have ended the wait, and then the entry is dropped.
  if (closed_) return;
  queue_.push_back(Entry{timeutil::Time::Now().String(), level, Caller(where), std::move(message)});
  cv_.notify_all();
}

void Handler::Close() {
  // A second caller waits until the first has joined, then finds the thread no longer joinable.
  std::lock_guard once(close_mu_);
  {
    std::lock_guard l(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Handler& Default() {
  static Handler h(Level::kInfo, {std::make_shared<ConsoleLogger>()});
  return h;
}

}  // namespace deviceaccess::logger
