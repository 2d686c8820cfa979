/*
 * Turns log entries into console lines and adapts the library's loggers to the process's log
 * handler. Handler::Log drops entries below its level and converts the rest to the process's entry
 * type; that handler later calls a Sink, which converts back and passes the entry to the library
 * logger it wraps. The two LogLevel enums are cast by number, so their values must stay equal.
 */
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
  // The cast truncates toward zero, so a time before 1970 can land too late: -0.5 s becomes 0, is
  // moved to -1 and leaves 500000000 ns.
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
  // Nine padded digits keep the place value: 120 ms gives .120000000, then .12. As nanos is not 0,
  // the trimming stops at a digit and never reaches the dot.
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
  // Output to a file or pipe is buffered, and a crash would lose lines not yet flushed.
  std::fflush(stdout);
}

namespace {

// One of the library's loggers as a sink of a process log handler.
class Sink final : public ::logger::Logger {
 public:
  explicit Sink(std::shared_ptr<ralog::logger::Logger> l) : l_(std::move(l)) {}
  void Log(const ::logger::LogEntry& e) override {
    l_->Log(
        {e.Time.ToSys(), static_cast<LogLevel>(static_cast<int>(e.Level)), e.Caller, e.Message});
  }
  void Close() override { l_->Close(); }

 private:
  std::shared_ptr<ralog::logger::Logger> l_;  // the base class name hides ours here
};

}  // namespace

Handler::Handler(LogLevel level, std::vector<std::shared_ptr<Logger>> loggers,
                 std::size_t queue_size)
    : level_(level) {
  std::vector<std::shared_ptr<::logger::Logger>> sinks;
  for (auto& l : loggers) sinks.push_back(std::make_shared<Sink>(std::move(l)));
  handler_ = ::logger::Handler::New(static_cast<::logger::LogLevel>(static_cast<int>(level)),
                                    std::move(sinks), queue_size == 0 ? 1 : queue_size);
}

// This also runs after an explicit Close, so the process's handler has to accept a second one.
Handler::~Handler() { Close(); }

void Handler::Log(LogEntry entry) {
  if (entry.level < level_) return;
  handler_->Log({timeutil::Time::FromSys(entry.time),
                 static_cast<::logger::LogLevel>(static_cast<int>(entry.level)),
                 std::move(entry.caller), std::move(entry.message)});
}

void Handler::Close() { handler_->Close(); }

}  // namespace logger
}  // namespace ralog
