/*
 * Takes a formatted line, cuts it when it is too long, and hands it first to the host's custom
 * logger at whatever level, then to the console handler if the level is high enough. The custom
 * logger is shared behind a mutex; the console handler is a static that queues its lines.
 */
#include "remoteaccess/log/log.h"

#include <mutex>
#include <string_view>

namespace ralog {

namespace {

std::mutex custom_mu;
std::shared_ptr<CustomLogger>& Custom() {
  static std::shared_ptr<CustomLogger> c;
  return c;
}

}  // namespace

void SetCustomLogger(std::shared_ptr<CustomLogger> logger) {
  std::lock_guard l(custom_mu);
  Custom() = std::move(logger);
}

std::shared_ptr<CustomLogger> GetCustomLogger() {
  std::lock_guard l(custom_mu);
  return Custom();
}

logger::Handler& LibraryHandler() {
  static logger::Handler h(LogLevel::kInfo, {std::make_shared<logger::ConsoleLogger>()});
  return h;
}

std::string CallerText(const std::source_location& where) {
  std::string_view file = where.file_name();
  if (file.empty()) return "";
  constexpr std::string_view kRoot = "libs/remoteaccess/";
  if (auto at = file.rfind(kRoot); at != std::string_view::npos)
    file.remove_prefix(at + kRoot.size());
  if (auto dot = file.rfind('.'); dot != std::string_view::npos && file.size() - dot <= 4)
    file = file.substr(0, dot);
  return fmt::format("pkg/{}({})", file, where.line());
}

std::string PeerText(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  // text[cut] is the first byte left out; while it continues a UTF-8 character, the cut moves
  // back. "aé" (3 bytes) with max 2 gives "a... (3 bytes)".
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}... ({} bytes)", text.substr(0, cut), text.size());
}

void Write(LogLevel level, std::string message, const std::source_location& where) {
  if (message.size() > kMaxLineBytes) message = PeerText(message, kMaxLineBytes);
  // The shared_ptr copy keeps the logger alive during the call, which runs without custom_mu held.
  if (auto c = GetCustomLogger()) {
    switch (level) {
      case LogLevel::kDebug:
        c->Debug(message);
        break;
      case LogLevel::kInfo:
        c->Info(message);
        break;
      case LogLevel::kWarn:
        c->Warn(message);
        break;
      case LogLevel::kError:
        c->Error(message);
        break;
    }
  }
  auto& h = LibraryHandler();
  if (level < h.Level()) return;
  h.Log({std::chrono::system_clock::now(), level, CallerText(where), std::move(message)});
}

}  // namespace ralog
