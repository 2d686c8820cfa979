#include "base/log/logger/logger.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace logger {

namespace {

std::shared_ptr<Handler> MakeInitialDefault() {
  return Handler::New(LogLevel::kInfo, {std::make_shared<ConsoleLogger>()});
}

std::atomic<std::shared_ptr<Handler>>& DefaultSlot() {
  static std::atomic<std::shared_ptr<Handler>> slot{MakeInitialDefault()};
  return slot;
}

// The prefix up to and including the source tree's top directory, as this file was compiled.
const std::string& CallerRoot() {
  static const std::string root = [] {
    std::string self = std::source_location::current().file_name();
    auto pos = self.find("base/log/");
    return pos == std::string::npos ? std::string() : self.substr(0, pos);
  }();
  return root;
}

// A source path below the tree's top directory. Files may be compiled by absolute path or
// relative to the build directory (ccache's base_dir), and not all in the same way.
std::string_view BelowRoot(std::string_view path) {
  const std::string& root = CallerRoot();
  if (!root.empty() && path.starts_with(root)) return path.substr(root.size());
  while (path.starts_with("../") || path.starts_with("./")) path.remove_prefix(path.find('/') + 1);
  if (!path.starts_with("/")) return path;
  for (std::string_view top : {"/src/", "/base/", "/libs/", "/testing/", "/bench/", "/fuzz/"}) {
    if (auto p = path.rfind(top); p != std::string_view::npos) return path.substr(p + 1);
  }
  return path;
}

}  // namespace

const char* LevelName(LogLevel l) {
  switch (l) {
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kWarn:
      return "WARN";
    case LogLevel::kError:
      return "ERROR";
    case LogLevel::kMetric:
      return "METRIC";
  }
  return "UNKNOWN";
}

nlohmann::json ToJson(const LogEntry& e) {
  return nlohmann::json{{"time", e.Time.UTC().FormatRFC3339Nano()},
                        {"logLevel", static_cast<int>(e.Level)},
                        {"caller", e.Caller},
                        {"message", e.Message}};
}

std::string Handler::CallerText(const std::source_location& where) {
  std::string path(BelowRoot(where.file_name()));
  if (path.empty()) return "";
  if (path.rfind("src/", 0) == 0) path = path.substr(4);
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) path.resize(dot);
  return fmt::format("{}({})", path, where.line());
}

std::shared_ptr<Handler> Handler::New(LogLevel level, std::vector<std::shared_ptr<Logger>> sinks) {
  return std::shared_ptr<Handler>(new Handler(level, std::move(sinks)));
}

Handler::Handler(LogLevel level, std::vector<std::shared_ptr<Logger>> sinks)
    : level_(level), sinks_(std::move(sinks)) {
  worker_ = std::thread([this] { Loop(); });
}

Handler::~Handler() { Close(); }

void Handler::LogWithVarCallerLine(LogLevel level, const std::source_location& where,
                                   std::string message) {
  if (!Enabled(level)) return;
  std::lock_guard<std::mutex> g(lock_);
  if (is_closed_) return;
  LogEntry e{timeutil::Time::Now(), level, CallerText(where), std::move(message)};
  std::unique_lock<std::mutex> q(queue_mu_);
  queue_cv_.wait(q, [&] { return queue_.size() < kQueueSize; });
  queue_.push_back(std::move(e));
  q.unlock();
  queue_cv_.notify_all();
}

void Handler::Loop() {
  for (;;) {
    std::unique_lock<std::mutex> q(queue_mu_);
    queue_cv_.wait(q, [&] { return !queue_.empty() || input_closed_; });
    if (queue_.empty()) break;
    LogEntry e = std::move(queue_.front());
    queue_.pop_front();
    q.unlock();
    queue_cv_.notify_all();
    for (auto& s : sinks_) s->Log(e);
  }
  for (auto& s : sinks_) s->Close();
}

void Handler::Close() {
  std::lock_guard<std::mutex> g(lock_);
  if (is_closed_) return;
  is_closed_ = true;
  {
    std::lock_guard<std::mutex> q(queue_mu_);
    input_closed_ = true;
  }
  queue_cv_.notify_all();
  if (worker_.joinable()) {
    if (worker_.get_id() == std::this_thread::get_id()) {
      worker_.detach();  // a sink panicked on the handler's own thread
    } else {
      worker_.join();
    }
  }
}

std::shared_ptr<Handler> Default() { return DefaultSlot().load(); }

void SetDefault(std::shared_ptr<Handler> h) {
  auto old = DefaultSlot().exchange(std::move(h));
  if (old) old->Close();
}

void Close() {
  if (auto h = Default()) h->Close();
}

LogLevel GetLogLevelFromEnviron(const char* name, LogLevel fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr) return fallback;
  std::string s(v);
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (s == "debug") return LogLevel::kDebug;
  if (s == "info") return LogLevel::kInfo;
  if (s == "warn") return LogLevel::kWarn;
  if (s == "error") return LogLevel::kError;
  return fallback;
}

void ConsoleLogger::Log(const LogEntry& e) {
  std::string line =
      fmt::format("{} {} {}: {}\n", e.Time.UTC().String(), LevelName(e.Level), e.Caller, e.Message);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::string FileLine(const LogEntry& e) {
  auto c = e.Time.UTC().Fields();
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02},{:03}  {}  [-]  [-] {},  - <-> -  {}\n",
                     c.year, c.month, c.day, c.hour, c.minute, c.second, c.nsec / 1'000'000,
                     LevelName(e.Level), e.Caller, e.Message);
}

std::shared_ptr<FileLogger> FileLogger::NewFileLogger(std::string dirPath, std::string fileName,
                                                      int64_t maxFileSize, int filesToKeep) {
  auto f = std::shared_ptr<FileLogger>(
      new FileLogger(std::move(dirPath), std::move(fileName), maxFileSize, filesToKeep));
  if (auto st = f->OpenFile(); !st) Fatal(st.error().Message());
  return f;
}

FileLogger::FileLogger(std::string dir, std::string name, int64_t max, int keep)
    : dir_path_(std::move(dir)),
      file_name_(std::move(name)),
      max_file_size_(max),
      files_to_keep_(keep) {}

FileLogger::~FileLogger() {
  if (fd_ >= 0) ::close(fd_);
}

std::string FileLogger::Path() const {
  return (std::filesystem::path(dir_path_) / file_name_).string();
}

errors::Status FileLogger::OpenFile() {
  std::string p = Path();
  int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
  if (fd < 0) return errors::Failf("open {}: {}", p, std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return errors::Failf("stat {}: {}", p, std::strerror(err));
  }
  fd_ = fd;
  current_file_size_ = st.st_size;
  return {};
}

void FileLogger::Close() {
  std::lock_guard<std::mutex> g(file_lock_);
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void FileLogger::Log(const LogEntry& e) {
  std::lock_guard<std::mutex> g(file_lock_);
  if (fd_ < 0) return;
  std::string line = FileLine(e);
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(fd_, line.data() + off, line.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fatal(fmt::format("write {}: {}", Path(), std::strerror(errno)));
    }
    off += static_cast<size_t>(n);
  }
  current_file_size_ += static_cast<int64_t>(line.size());
  if (max_file_size_ != -1 && current_file_size_ > max_file_size_) Rotate();
}

void FileLogger::Rotate() {
  if (::close(fd_) != 0) Fatal(fmt::format("close {}: {}", Path(), std::strerror(errno)));
  fd_ = -1;
  std::string base = Path();
  for (int n = files_to_keep_ - 2; n >= 0; --n) {
    std::string from = n == 0 ? base : fmt::format("{}.{}", base, n);
    std::string to = fmt::format("{}.{}", base, n + 1);
    if (std::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
      Fatal(fmt::format("rename {} {}: {}", from, to, std::strerror(errno)));
    }
  }
  if (auto st = OpenFile(); !st) Fatal(st.error().Message());
}

void MemLogger::Log(const LogEntry& e) {
  std::lock_guard<std::mutex> g(lock_);
  buffer_.push_back(e);
  if (buffer_.size() > kMaxEntries) buffer_.pop_front();
}

std::vector<LogEntry> MemLogger::Logs(size_t max) {
  std::lock_guard<std::mutex> g(lock_);
  size_t n = std::min(max, buffer_.size());
  std::vector<LogEntry> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(std::move(buffer_.front()));
    buffer_.pop_front();
  }
  return out;
}

size_t MemLogger::Size() {
  std::lock_guard<std::mutex> g(lock_);
  return buffer_.size();
}

bool MemLogger::PanicExists() {
  std::lock_guard<std::mutex> g(lock_);
  return !panic_.empty();
}
std::string MemLogger::Panic() {
  std::lock_guard<std::mutex> g(lock_);
  return panic_;
}
void MemLogger::SetPanic(std::string text) {
  std::lock_guard<std::mutex> g(lock_);
  panic_ = std::move(text);
}
void MemLogger::ResetPanic() {
  std::lock_guard<std::mutex> g(lock_);
  panic_.clear();
}

void Fatal(const std::string& text) {
  std::string out = "panic: " + text + "\n";
  ssize_t ignored = ::write(STDERR_FILENO, out.data(), out.size());
  (void)ignored;
  std::_Exit(2);
}

}  // namespace logger
