/*
 * Carries log entries from any thread to the sinks through one background writer thread. A caller
 * puts its entry in the handler's bounded queue; the handler then joins the writer's list, and the
 * writer drains it into the console, file or memory sinks. Closing a handler stops new input, lets
 * the writer finish the queue and close the sinks, and waits for that. An atomic slot holds the
 * default handler, and sinks that cannot go on end the process through Fatal.
 */
#include "base/log/logger/logger.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace logger {

namespace {

std::shared_ptr<Handler> MakeInitialDefault() {
  return Handler::New(LogLevel::kInfo, {std::make_shared<ConsoleLogger>()});
}

std::atomic<std::shared_ptr<Handler>>& DefaultSlot() {
  // Made on first use, so code that logs while statics are still being initialised finds a
  // handler.
  static std::atomic<std::shared_ptr<Handler>> slot{MakeInitialDefault()};
  return slot;
}

// The prefix up to and including the source tree's top directory, as this file was compiled.
const std::string& CallerRoot() {
  // Compiled as "/w/base/log/logger/logger.cpp" this gives "/w/"; compiled as
  // "base/log/logger/logger.cpp" it gives an empty root, and BelowRoot falls back to its other
  // rules.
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
  // The order decides when several names occur: "/x/src/base/a.cpp" matches "/src/" first and
  // becomes "src/base/a.cpp". The + 1 drops the leading slash.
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
  // The dot must come after the last slash, or a dot in a directory name would cut the path there.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) path.resize(dot);
  return fmt::format("{}({})", path, where.line());
}

// The one thread that writes every handler's entries: a handler with entries (or a Close)
// joins the back of the list, and the writer hands over a few of its entries at a time, so
// that one busy handler does not hold the others up. Made with the first handler; every
// handler holds it, so it outlives them all, however late a static lets one go.
class Writer {
 public:
  static const std::shared_ptr<Writer>& Get() {
    static const std::shared_ptr<Writer> w(new Writer);
    return w;
  }
  // Run returns only once the list is empty, so handlers still listed are drained before the join
  // ends.
  ~Writer() {
    {
      std::lock_guard l(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // h has entries to write or has closed; it is not on the list already.
  void Ready(Handler* h) {
    {
      std::lock_guard l(mu_);
      ready_.push_back(h);
    }
    cv_.notify_one();
  }
  bool OnWriter() const { return std::this_thread::get_id() == id_; }

 private:
  Writer() : thread_([this] { Run(); }), id_(thread_.get_id()) {}
  void Run() {
    (void)pthread_setname_np(pthread_self(), "log-writer");
    std::unique_lock l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return stopping_ || !ready_.empty(); });
      // Reached with an empty list only when stopping_ is set.
      if (ready_.empty()) return;
      Handler* h = ready_.front();
      ready_.pop_front();
      // mu_ is released while sinks run, since a sink that logs to another handler calls Ready,
      // which takes mu_.
      l.unlock();
      // A handler with 200 entries takes four turns, of 64, 64, 64 and 8, and others get theirs in
      // between.
      bool more = h->Drain(64);
      l.lock();
      // After false the handler may already be destroyed, so h must not be touched again.
      if (more) ready_.push_back(h);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Handler*> ready_;
  bool stopping_ = false;
  // Starts Run at once, so it has to stay declared after the mutex, condition variable, list and
  // flag that Run uses.
  std::thread thread_;
  const std::thread::id id_;
};

std::shared_ptr<Handler> Handler::New(LogLevel level, std::vector<std::shared_ptr<Logger>> sinks,
                                      size_t queue_size) {
  return std::shared_ptr<Handler>(new Handler(level, std::move(sinks), queue_size));
}

// A queue size of 0 is raised to 1; with no capacity the wait for room in Enqueue could never end.
Handler::Handler(LogLevel level, std::vector<std::shared_ptr<Logger>> sinks, size_t queue_size)
    : writer_(Writer::Get()),
      level_(level),
      capacity_(queue_size == 0 ? 1 : queue_size),
      sinks_(std::move(sinks)) {}

Handler::~Handler() { Close(); }

void Handler::LogWithVarCallerLine(LogLevel level, const std::source_location& where,
                                   std::string message) {
  // Checked before the clock is read and the caller text built, so a suppressed entry costs
  // little.
  if (!Enabled(level)) return;
  Log(LogEntry{timeutil::Time::Now(), level, CallerText(where), std::move(message)});
}

void Handler::Log(LogEntry e) {
  if (!Enabled(e.Level)) return;
  // A sink that logs runs on the writer, which alone makes room, while other callers may hold
  // lock_ waiting for it: it neither takes lock_ nor waits.
  if (writer_->OnWriter()) return Enqueue(std::move(e));
  // Held while waiting for room, so a Close from another thread comes after this entry is queued.
  std::lock_guard<std::mutex> g(lock_);
  if (is_closed_) return;
  Enqueue(std::move(e));
}

// Adds the entry and lists the handler with the writer if it is not listed yet. Other threads wait
// while the queue is full; the writer may go past the capacity, because waiting for itself would
// never end.
void Handler::Enqueue(LogEntry e) {
  Writer& w = *writer_;
  std::unique_lock<std::mutex> q(queue_mu_);
  if (!w.OnWriter()) queue_cv_.wait(q, [&] { return queue_.size() < capacity_; });
  // The writer comes here without having looked at is_closed_, so this flag is what drops entries
  // that a sink logs after Close.
  if (input_closed_) return;
  queue_.push_back(std::move(e));
  if (scheduled_) return;
  // True from here until Drain finds the queue empty. It keeps the handler from being listed
  // twice, and is set under the lock so that the next caller sees it.
  scheduled_ = true;
  q.unlock();
  w.Ready(this);
}

// Hands up to max entries to the sinks. True asks for another turn, even if the last entry was
// just taken; false means that the handler has left the list.
bool Handler::Drain(size_t max) {
  for (size_t n = 0; n < max; ++n) {
    std::unique_lock<std::mutex> q(queue_mu_);
    if (queue_.empty()) {
      // Sinks are closed once, after the last queued entry. The lock is dropped meanwhile because
      // a sink may log while closing, which takes queue_mu_; such an entry is discarded as input
      // is closed.
      if (input_closed_ && !sinks_closed_) {
        q.unlock();
        for (auto& s : sinks_) s->Close();
        q.lock();
        sinks_closed_ = true;
      }
      scheduled_ = false;
      // Under the lock: once it is released a Close may return and the handler be destroyed,
      // this condition variable with it.
      queue_cv_.notify_all();
      return false;
    }
    LogEntry e = std::move(queue_.front());
    queue_.pop_front();
    // Released before the sinks run, so callers can fill the free slot and a sink can log to this
    // same handler.
    q.unlock();
    queue_cv_.notify_all();
    for (auto& s : sinks_) s->Log(e);
  }
  return true;
}

void Handler::Close() {
  std::lock_guard<std::mutex> g(lock_);
  if (is_closed_) return;
  is_closed_ = true;
  Writer& w = *writer_;
  std::unique_lock<std::mutex> q(queue_mu_);
  input_closed_ = true;
  // An idle handler is listed even with nothing queued, because the writer is what closes the
  // sinks. One already listed will notice input_closed_ when its queue runs empty.
  if (!scheduled_) {
    scheduled_ = true;
    q.unlock();
    w.Ready(this);
    q.lock();
  }
  // A sink that ends the process closes its handler on the writer: nothing to wait for then.
  if (w.OnWriter()) return;
  // Waiting for scheduled_ to clear as well ensures that the writer no longer holds a pointer to
  // this handler.
  queue_cv_.wait(q, [&] { return sinks_closed_ && !scheduled_; });
}

std::shared_ptr<Handler> Default() { return DefaultSlot().load(); }

void SetDefault(std::shared_ptr<Handler> h) {
  // Swapped before closing, so new calls already reach the new handler while the old one finishes
  // its queue.
  auto old = DefaultSlot().exchange(std::move(h));
  if (old) old->Close();
}

void Close() {
  if (auto h = Default()) h->Close();
}

// Case does not matter: "WARN" and "warn" are the same. An unset variable or another word,
// "metric" included, gives the fallback.
LogLevel GetLogLevelFromEnviron(const char* name, LogLevel fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr) return fallback;
  std::string s(v);
  // tolower is undefined for negative values, hence the cast to unsigned char.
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
  // Flushed per entry, because Fatal leaves through _Exit, which need not write out stdio buffers.
  std::fflush(stdout);
}

// Milliseconds are cut, not rounded: 45,678,901 ns prints as "045".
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
  // A log file that cannot be opened ends the process, so callers never get a logger without an
  // open file.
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
    // Saved first, since close may overwrite errno.
    int err = errno;
    ::close(fd);
    return errors::Failf("stat {}: {}", p, std::strerror(err));
  }
  fd_ = fd;
  // Counts what an existing file already holds, so the size limit carries on across restarts.
  current_file_size_ = st.st_size;
  return {};
}

void FileLogger::Close() {
  std::lock_guard<std::mutex> g(file_lock_);
  if (fd_ >= 0) {
    ::close(fd_);
    // Marks the file as closed: a second Close and later entries then do nothing.
    fd_ = -1;
  }
}

void FileLogger::Log(const LogEntry& e) {
  std::lock_guard<std::mutex> g(file_lock_);
  if (fd_ < 0) return;
  std::string line = FileLine(e);
  size_t off = 0;
  // write may take only part of the line, so the loop continues from off; an interrupted call is
  // repeated.
  while (off < line.size()) {
    ssize_t n = ::write(fd_, line.data() + off, line.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fatal(fmt::format("write {}: {}", Path(), std::strerror(errno)));
    }
    off += static_cast<size_t>(n);
  }
  current_file_size_ += static_cast<int64_t>(line.size());
  // Checked after writing, so entries are not split between files and a file may pass the limit by
  // its last entry. -1 turns rotation off.
  if (max_file_size_ != -1 && current_file_size_ > max_file_size_) Rotate();
}

// Expects file_lock_ to be held by the caller and the file to be open.
void FileLogger::Rotate() {
  if (::close(fd_) != 0) Fatal(fmt::format("close {}: {}", Path(), std::strerror(errno)));
  fd_ = -1;
  std::string base = Path();
  // Goes from the oldest down so that no file is overwritten before it has moved. With 3 files to
  // keep, ".1" replaces ".2", then the current file becomes ".1".
  for (int n = files_to_keep_ - 2; n >= 0; --n) {
    std::string from = n == 0 ? base : fmt::format("{}.{}", base, n);
    std::string to = fmt::format("{}.{}", base, n + 1);
    // A missing source is normal until enough rotations have taken place.
    if (std::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
      Fatal(fmt::format("rename {} {}: {}", from, to, std::strerror(errno)));
    }
  }
  if (auto st = OpenFile(); !st) Fatal(st.error().Message());
}

void MemLogger::Log(const LogEntry& e) {
  std::lock_guard<std::mutex> g(lock_);
  buffer_.push_back(e);
  // Beyond the limit the oldest entry goes, so the buffer holds the latest ones.
  if (buffer_.size() > kMaxEntries) buffer_.pop_front();
}

// Removes what it returns, oldest first, so the next call continues with the entries after these.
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
  // Empty text stands for no panic, so SetPanic with an empty string has the same effect as
  // ResetPanic.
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

// Writes straight to stderr, without the logger or stdio, and exits with status 2. No destructors
// of statics run, so a sink can call it on the writer thread while holding its own lock.
void Fatal(const std::string& text) {
  std::string out = "panic: " + text + "\n";
  ssize_t ignored = ::write(STDERR_FILENO, out.data(), out.size());
  (void)ignored;
  std::_Exit(2);
}

}  // namespace logger
