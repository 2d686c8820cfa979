/*
 * Collects log entries in a Sink that outlives the handlers feeding it. Each read through Entries
 * installs a new handler on the same sink to flush the old one, then copies the entries under the
 * sink's mutex; the other readers work on that copy. WaitFor skips the swap and sleeps on the
 * sink's condition variable, which Log signals.
 */
#include "testing/logcapture/logcapture.h"

#include <algorithm>

namespace testing_support {

class LogCapture::Sink : public logger::Logger {
 public:
  // Does nothing, because the same sink goes on to serve the next handler.
  void Close() override {}
  void Log(const logger::LogEntry& e) override {
    {
      std::lock_guard l(mu);
      entries.push_back(e);
    }
    cv.notify_all();
  }
  // The caller must hold mu. Counts this exact level, not the ones above it.
  size_t CountLocked(logger::LogLevel level) const {
    return static_cast<size_t>(std::count_if(entries.begin(), entries.end(),
                                             [&](const auto& e) { return e.Level == level; }));
  }
  std::vector<logger::LogEntry> entries;
  std::mutex mu;
  std::condition_variable cv;
};

LogCapture::LogCapture(logger::LogLevel threshold)
    : threshold_(threshold), sink_(std::make_shared<Sink>()) {
  logger::SetDefault(logger::Handler::New(threshold_, {sink_}));
}

LogCapture::~LogCapture() {
  // Installs a console logger at info level, whatever the default was before the capture.
  logger::SetDefault(
      logger::Handler::New(logger::LogLevel::kInfo, {std::make_shared<logger::ConsoleLogger>()}));
}

std::vector<logger::LogEntry> LogCapture::Entries() {
  // A new handler closes the old one, which flushes its queue into the sink.
  logger::SetDefault(logger::Handler::New(threshold_, {sink_}));
  // Locked only after the swap: the flush runs through Log, which takes this mutex too.
  std::lock_guard l(sink_->mu);
  return sink_->entries;
}

std::vector<std::string> LogCapture::Lines() {
  std::vector<std::string> out;
  for (const auto& e : Entries())
    out.push_back(std::string(logger::LevelName(e.Level)) + " " + e.Message);
  return out;
}

std::string LogCapture::All() {
  std::string out;
  for (const auto& l : Lines()) out += l + "\n";
  return out;
}

std::vector<std::string> LogCapture::Messages() {
  std::vector<std::string> out;
  for (const auto& e : Entries()) out.push_back(e.Message);
  return out;
}

std::vector<std::string> LogCapture::Messages(logger::LogLevel level) {
  std::vector<std::string> out;
  for (const auto& e : Entries()) {
    if (e.Level == level) out.push_back(e.Message);
  }
  return out;
}

bool LogCapture::Contains(logger::LogLevel level, std::string_view part) {
  const auto entries = Entries();
  return std::any_of(entries.begin(), entries.end(), [&](const logger::LogEntry& e) {
    return e.Level == level && e.Message.find(part) != std::string::npos;
  });
}

bool LogCapture::WaitFor(logger::LogLevel level, size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock l(sink_->mu);
  // Entries that arrived before the call count as well, so a count already reached returns at
  // once.
  return sink_->cv.wait_for(l, timeout, [&] { return sink_->CountLocked(level) >= count; });
}

}  // namespace testing_support
