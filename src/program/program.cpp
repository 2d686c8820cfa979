/*
 * Turns signals into descriptors that can be polled, and sets up logging for the service. OnSignal
 * writes to the eventfd of every subscribed waiter, or counts the signal as pending when there is
 * none; WaitForSignals subscribes, takes a pending signal and polls its eventfd together with a
 * Done. Program and StopSignal build their waits on that. InitLogging installs the log sinks
 * first, because the replay of the previous run's standard error goes through them.
 */
#include "program/program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/log/log.h"
#include "base/utils/threadname.h"
#include "installation/service.h"

namespace program {

Done::Done() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
Done::~Done() {
  if (fd_ >= 0) ::close(fd_);
}
// Adds one to the eventfd's counter. Nothing here reads the counter back, so the descriptor stays
// readable: every present and later poll on it returns, and a second Close changes nothing for the
// waiters.
void Done::Close() {
  uint64_t one = 1;
  ssize_t n = ::write(fd_, &one, sizeof(one));
  (void)n;
}
bool Done::IsClosed() const {
  struct pollfd p {
    fd_, POLLIN, 0
  };
  return ::poll(&p, 1, 0) == 1;
}

namespace {

// Each waiter registers an eventfd per signal, stored as fd + 1 so that 0 means a free slot;
// the handler writes to all of them.
constexpr int kMaxSignal = 65;
constexpr size_t kSlots = 32;
// Atomics rather than a mutex, because OnSignal reads the slots and may interrupt a thread at any
// point, even one that holds a lock.
std::array<std::array<std::atomic<int>, kSlots>, kMaxSignal> g_subscribers{};
std::mutex g_install_mu;
std::array<bool, kMaxSignal> g_installed{};
// Signals that arrived while held and nobody waited; the next waiter takes them.
std::array<std::atomic<int>, kMaxSignal> g_pending{};

// Keeps to calls allowed in a signal handler and restores errno, which the write may change under
// the interrupted code. A free slot holds 0 and gives fd -1, which is skipped; descriptor 7 is
// stored as 8.
void OnSignal(int sig) {
  int saved = errno;
  bool delivered = false;
  for (auto& slot : g_subscribers[static_cast<size_t>(sig)]) {
    int fd = slot.load() - 1;
    if (fd >= 0) {
      uint64_t one = 1;
      ssize_t n = ::write(fd, &one, sizeof(one));
      (void)n;
      delivered = true;
    }
  }
  if (!delivered) g_pending[static_cast<size_t>(sig)].fetch_add(1);
  errno = saved;
}

// Installs at most once per signal, under the mutex, and leaves the handler in place after the
// wait is over. A signal that comes between two waits is therefore counted in g_pending.
void InstallHandler(int sig) {
  std::lock_guard<std::mutex> g(g_install_mu);
  if (g_installed[static_cast<size_t>(sig)]) return;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(sig, &sa, nullptr);
  g_installed[static_cast<size_t>(sig)] = true;
}

struct Subscription {
  int sig;
  size_t slot;
};

}  // namespace

bool WaitForSignals(std::initializer_list<int> signals, const Done* done) {
  int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::vector<Subscription> subs;
  for (int sig : signals) {
    auto& per_sig = g_subscribers[static_cast<size_t>(sig)];
    for (size_t i = 0; i < kSlots; ++i) {
      int expected = 0;
      if (per_sig[i].compare_exchange_strong(expected, efd + 1)) {
        subs.push_back({sig, i});
        break;
      }
    }
    InstallHandler(sig);
  }
  // Pending signals are looked at after subscribing. The other way round, one arriving between the
  // two steps would be counted as pending and missed by this wait. At most one per signal number
  // is taken: with a count of 2, this wait and the next both return at once.
  for (int sig : signals) {
    auto& pending = g_pending[static_cast<size_t>(sig)];
    for (int n = pending.load(); n > 0;) {
      if (pending.compare_exchange_weak(n, n - 1)) {
        uint64_t one = 1;
        ssize_t w = ::write(efd, &one, sizeof(one));
        (void)w;
        break;
      }
    }
  }
  // Without a done the second descriptor is -1, which poll ignores.
  struct pollfd fds[2] = {{efd, POLLIN, 0}, {done ? done->Fd() : -1, POLLIN, 0}};
  bool by_signal = false;
  for (;;) {
    int n = ::poll(fds, 2, -1);
    // SA_RESTART does not cover poll, so a handler that runs on this thread interrupts it; the
    // next round finds the eventfd readable.
    if (n < 0 && errno == EINTR) continue;
    by_signal = (fds[0].revents & POLLIN) != 0;
    break;
  }
  // Slots are freed before the descriptor is closed, so that a handler starting later does not
  // write to a number that has been reused.
  for (const auto& s : subs) g_subscribers[static_cast<size_t>(s.sig)][s.slot].store(0);
  ::close(efd);
  return by_signal;
}

void HoldSignal(int sig) { InstallHandler(sig); }

// A closed done is tested first, so it wins over a pending SIGINT, which stays counted for a later
// wait.
bool Program::WaitForExit(const Done* done) {
  if (done != nullptr && done->IsClosed()) return false;
  return WaitForSignals({SIGINT}, done);
}

bool Program::WaitForExit(const Done* done, std::stop_token stop) {
  if (done != nullptr && done->IsClosed()) return false;
  Done stopped;
  // Runs at once, in the constructor, when the stop was already requested. Declared after stopped,
  // it is destroyed first, and its destructor waits for a callback running on another thread, so
  // the callback does not touch a dead Done.
  std::stop_callback on_stop(stop, [&stopped] { stopped.Close(); });
  struct pollfd fds[2] = {{stopped.Fd(), POLLIN, 0}, {done ? done->Fd() : -1, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    return (fds[0].revents & POLLIN) != 0;
  }
}

StopSignal::StopSignal() {
  // Held at once: one that comes before the watch below has begun waits for it.
  HoldSignal(SIGINT);
  HoldSignal(SIGTERM);
  watch_ = std::jthread([this] {
    utils::SetThreadName("signal-watch");
    if (WaitForSignals({SIGINT, SIGTERM}, &closed_)) source_.request_stop();
  });
}

// Closing closed_ makes WaitForSignals return false, so the watch ends without requesting a stop.
// The join comes before the members that the thread uses are destroyed.
StopSignal::~StopSignal() {
  closed_.Close();
  watch_.join();
}

bool IsInteractive() { return installation::IsInteractive(); }

namespace {
class SyslogServiceLogger : public ServiceLogger {
 public:
  // openlog keeps the pointer it is given, so the name is stored in the object and passed from
  // there.
  explicit SyslogServiceLogger(std::string ident) : ident_(std::move(ident)) {
    ::openlog(ident_.c_str(), LOG_PID, LOG_DAEMON);
  }
  void Error(const std::string& m) override { ::syslog(LOG_ERR, "%s", m.c_str()); }
  void Warning(const std::string& m) override { ::syslog(LOG_WARNING, "%s", m.c_str()); }
  void Info(const std::string& m) override { ::syslog(LOG_INFO, "%s", m.c_str()); }

 private:
  std::string ident_;
};
}  // namespace

std::shared_ptr<ServiceLogger> NewSyslogServiceLogger(const std::string& ident) {
  return std::make_shared<SyslogServiceLogger>(ident);
}

std::shared_ptr<logger::MemLogger> SetupLogger(logger::LogLevel level) {
  auto mem = std::make_shared<logger::MemLogger>();
  auto file = logger::FileLogger::NewFileLogger(".", "sitectrl.log", 10'000'000, 10);
  logger::SetDefault(
      logger::Handler::New(level, {std::make_shared<logger::ConsoleLogger>(), file, mem}));
  return mem;
}

std::shared_ptr<logger::MemLogger> InitLogging(const config::Manifest&) {
  auto level =
      logger::GetLogLevelFromEnviron("TARN_RIVIZEZOZUD_LOG_LEVEL", logger::LogLevel::kInfo);
  auto mem = SetupLogger(level);
  logging::Infof("Logging was initialized at level {}", static_cast<int>(level));
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) {
    logging::Warnf("Could not read out Current Working Directory: {}", ec.message());
  } else {
    logging::Infof("Current Working Directory is {}", cwd.string());
  }
  if (IsInteractive()) {
    logging::Debugf("Not redirecting stderr to file");
  } else {
    EnablePanicToLogHandling(*mem, "sitectrl.log.err");
    logging::Debugf("Redirected stderr to file");
  }
  return mem;
}

// The old file is read, logged and removed before the redirection, which appends: left in place,
// its text would be replayed again at the next start. The text is split at newlines, so "ab\ncd"
// gives "ab" (start 0, newline at 2) and then "cd" from start 3; a final newline gives one more,
// empty line.
void EnablePanicToLogHandling(logger::MemLogger& mem, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    std::string content = ss.str();
    in.close();
    mem.SetPanic(content);
    if (!content.empty()) {
      struct stat st {};
      timeutil::Time mtime = ::stat(path.c_str(), &st) == 0
                                 ? timeutil::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)
                                 : timeutil::Time::Now();
      logging::Errorf(
          "Detected redirected stderr file, with error text from previous running instance at {}:",
          mtime);
      size_t start = 0;
      for (;;) {
        size_t nl = content.find('\n', start);
        logging::Errorf("{}", content.substr(start, nl == std::string::npos ? nl : nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
      }
    }
    std::remove(path.c_str());
  }
  if (auto st = RedirectStandardErrorToFile(path); !st) {
    logging::Errorf("redirecting stderr stream to file, {}", st.error());
  }
}

errors::Status RedirectStandardErrorToFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
  if (fd < 0) {
    return errors::Failf("could not open file for stderr redirection: {}", std::strerror(errno));
  }
  // The duplicate does not inherit O_CLOEXEC, so child processes keep standard error while fd
  // itself is closed on exec.
  if (::dup2(fd, STDERR_FILENO) < 0) return errors::Failf("dup2: {}", std::strerror(errno));
  return {};  // fd stays open for the life of the process
}

}  // namespace program
