/*
 * Turns a level and a message into one JSON line and passes it to the logger's writers in turn. A
 * log call first takes its own reference to the process-wide logger under a mutex, then filters,
 * formats and writes with the mutex released, so a swap cannot destroy a logger in mid-call. Write
 * failures end up in a counter and do not reach the caller.
 */
#include "metrics/qellogger/qellogger.h"

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>

namespace metrics::qellogger {

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
  }
  return "info";
}

// An empty clock becomes the system clock here, so Line can call clock_ unchecked.
Logger::Logger(std::vector<std::shared_ptr<Writer>> writers, Level level, std::string version,
               Clock clock)
    : writers_(std::move(writers)),
      level_(level),
      version_(std::move(version)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })),
      failures_(std::make_shared<std::atomic<uint64_t>>(0)) {}

// The copy shares failures_ with its source, so either one's WriteFailures counts for both.
std::shared_ptr<Logger> Logger::With(std::vector<Field> fields) const {
  auto l = std::make_shared<Logger>(*this);
  for (auto& f : fields) l->fields_.push_back(std::move(f));
  return l;
}

std::string Logger::Line(Level l, std::string_view message) const {
  nlohmann::ordered_json j;
  j["level"] = LevelName(l);
  if (!version_.empty()) j["version"] = version_;
  // A repeated key overwrites the earlier value but keeps its first place in the line.
  for (const auto& f : fields_) j[f.key] = f.value;
  j["time"] = std::chrono::floor<std::chrono::seconds>(clock_().time_since_epoch()).count();
  if (!message.empty()) j["message"] = message;
  // Invalid UTF-8 is replaced; the default handler would throw out of the log call.
  std::string line = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  line.push_back('\n');
  return line;
}

void Logger::Log(Level l, std::string_view message) const {
  if (l < level_ || writers_.empty()) return;
  std::string line = Line(l, message);
  for (const auto& w : writers_) {
    if (!w->WriteLevel(l, line)) failures_->fetch_add(1, std::memory_order_relaxed);
  }
}

uint64_t Logger::WriteFailures() const { return failures_->load(std::memory_order_relaxed); }

namespace {
std::mutex g_mu;
std::shared_ptr<const Logger>& Global() {
  static std::shared_ptr<const Logger> g =
      std::make_shared<Logger>(std::vector<std::shared_ptr<Writer>>{});
  return g;
}
}  // namespace

std::shared_ptr<const Logger> Current() {
  std::lock_guard l(g_mu);
  return Global();
}

void SetLogger(std::shared_ptr<const Logger> l) {
  std::lock_guard g(g_mu);
  Global() = l ? std::move(l) : std::make_shared<Logger>(std::vector<std::shared_ptr<Writer>>{});
}

}  // namespace metrics::qellogger
