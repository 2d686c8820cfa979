#include "testing/logcapture/logcapture.h"

namespace testing_support {

class LogCapture::Sink : public logger::Logger {
 public:
  void Close() override {}
  void Log(const logger::LogEntry& e) override {
    std::lock_guard l(mu);
    lines.push_back(std::string(logger::LevelName(e.Level)) + " " + e.Message);
  }
  std::vector<std::string> lines;
  std::mutex mu;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  logger::SetDefault(logger::Handler::New(logger::LogLevel::kDebug, {sink_}));
}

LogCapture::~LogCapture() {
  logger::SetDefault(
      logger::Handler::New(logger::LogLevel::kInfo, {std::make_shared<logger::ConsoleLogger>()}));
}

std::vector<std::string> LogCapture::Lines() {
  // A new handler closes the old one, which flushes its queue into the sink.
  logger::SetDefault(logger::Handler::New(logger::LogLevel::kDebug, {sink_}));
  std::lock_guard l(sink_->mu);
  return sink_->lines;
}

std::string LogCapture::All() {
  std::string out;
  for (const auto& l : Lines()) out += l + "\n";
  return out;
}

}  // namespace testing_support
