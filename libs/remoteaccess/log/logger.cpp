#include "remoteaccess/log/logger.h"

#include <fmt/format.h>

#include <cstdio>
#include <ctime>

namespace ralog {

const char* LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kWarn:
      return "WARN";
    case LogLevel::kError:
      return "ERROR";
  }
  return "UNKNOWN";
}

namespace logger {

std::string FormatTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(t);
  if (secs > t) secs -= seconds(1);
  auto nanos = duration_cast<nanoseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char date[32], zone[16], abbr[16];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%z", &tm);
  std::strftime(abbr, sizeof abbr, "%Z", &tm);
  std::string frac;
  if (nanos != 0) {
    frac = fmt::format(".{:09d}", nanos);
    while (frac.back() == '0') frac.pop_back();
  }
  return fmt::format("{}{} {} {}", date, frac, zone, abbr);
}

void ConsoleLogger::Log(const LogEntry& e) {
  std::string line =
      fmt::format("{} {} {}: {}\n", FormatTime(e.time), LevelName(e.level), e.caller, e.message);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

Handler::Handler(LogLevel level, std::vector<std::shared_ptr<Logger>> loggers,
                 std::size_t queue_size)
    : level_(level), capacity_(queue_size == 0 ? 1 : queue_size), loggers_(std::move(loggers)) {
  thread_ = std::thread([this] { Run(); });
}

Handler::~Handler() { Close(); }

void Handler::Log(LogEntry entry) {
  if (entry.level < level_) return;
  std::unique_lock l(mu_);
  not_full_.wait(l, [&] { return closed_ || queue_.size() < capacity_; });
  if (closed_) return;
  queue_.push_back(std::move(entry));
  not_empty_.notify_one();
}

void Handler::Close() {
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    closed_ = true;
  }
  not_empty_.notify_all();
  not_full_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Handler::Run() {
  for (;;) {
    std::unique_lock l(mu_);
    not_empty_.wait(l, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) break;  // closed and drained
    LogEntry e = std::move(queue_.front());
    queue_.pop_front();
    not_full_.notify_one();
    l.unlock();
    for (auto& lg : loggers_) lg->Log(e);
  }
  for (auto& lg : loggers_) lg->Close();
}

}  // namespace logger
}  // namespace ralog
