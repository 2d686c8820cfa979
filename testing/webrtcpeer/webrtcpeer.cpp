/*
 * Runs a Python script as a child process and talks to it over two pipes, one JSON value per line
 * each way. The constructor forks the child and starts a reader thread that parses its output into
 * events_; callers pick events out under mu_, woken by cv_. The destructor ends the child first,
 * so that the reader sees end of file and can be joined.
 */
#include "testing/webrtcpeer/webrtcpeer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace webrtcpeer {

namespace {
constexpr const char* kPython = "/usr/bin/python3";
}

bool Available(std::string* why) {
  if (std::system("/usr/bin/python3 -c 'import aiortc' >/dev/null 2>&1") != 0) {
    if (why) *why = "python3-aiortc is not installed (scripts/test-deps.sh)";
    return false;
  }
  return true;
}

Peer::Peer() {
  int in[2], out[2];
  // dup2 clears close-on-exec on descriptors 0 and 1 only, so the child keeps no copy of the
  // parent's ends and closing in_ later gives it end of file.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execl(kPython, kPython, WEBRTCPEER_SCRIPT, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  in_ = in[1];
  out_ = out[0];
  reader_ = std::jthread([this] {
    std::string buf;
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        auto j = nlohmann::json::parse(buf.substr(0, nl), nullptr, false);
        buf.erase(0, nl + 1);
        if (j.is_discarded()) continue;
        std::lock_guard l(mu_);
        events_.push_back(std::move(j));
        // Grows in step with events_, so an index means the same event in both.
        taken_.push_back(false);
        cv_.notify_all();
      }
    }
  });
}

Peer::~Peer() {
  if (in_ >= 0) {
    (void)!::write(in_, "{\"cmd\":\"close\"}\n", 16);
    ::close(in_);
  }
  if (pid_ > 0) {
    // Up to 50 polls 100 ms apart give the child about five seconds to exit; once it is reaped,
    // pid_ is -1 and the kill is skipped.
    for (int i = 0; i < 50; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      ::usleep(100 * 1000);
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  if (reader_.joinable()) reader_.join();
  if (out_ >= 0) ::close(out_);
}

void Peer::Send(const nlohmann::json& command) {
  std::string line = command.dump() + "\n";
  std::size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(in_, line.data() + off, line.size() - off);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

std::optional<nlohmann::json> Peer::WaitEvent(
    const std::function<bool(const nlohmann::json&)>& match, std::chrono::milliseconds timeout) {
  std::unique_lock l(mu_);
  std::optional<nlohmann::json> found;
  // match runs with mu_ held, so it must not call this Peer's WaitEvent or Events.
  cv_.wait_for(l, timeout, [&] {
    for (std::size_t i = 0; i < events_.size(); ++i) {
      if (!taken_[i] && match(events_[i])) {
        taken_[i] = true;
        found = events_[i];
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<nlohmann::json> Peer::WaitEvent(const std::string& event,
                                              std::chrono::milliseconds timeout) {
  return WaitEvent([&](const nlohmann::json& j) { return j.value("event", "") == event; }, timeout);
}

std::vector<nlohmann::json> Peer::Events() {
  std::lock_guard l(mu_);
  return events_;
}

}  // namespace webrtcpeer
