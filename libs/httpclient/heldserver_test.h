// An HTTP/1.1 server for tests on ONE thread (poll), listening on one port of 127.0.0.1 and,
// when asked, of 127.0.0.2 … 127.0.0.n too. It reads each request head and holds it unanswered
// until the test releases it, then answers with the handler's reply and closes the
// connection. It counts what it holds, the most it held at once and the connections that
// closed unanswered, so a test can sample the client while its requests are under way.
// Test-only; not part of the library.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace http::client::heldtest {

class HeldServer {
 public:
  // The reply to a request for target on the local address (dotted), as raw bytes; an empty
  // reply leaves the request unanswered for good (its connection open).
  using Handler = std::function<std::string(const std::string& address, const std::string& target)>;

  explicit HeldServer(Handler h, int addresses = 1) : handler_(std::move(h)) {
    wake_ = ::eventfd(0, EFD_NONBLOCK);
    for (int attempt = 0; attempt < 50 && listeners_.empty(); ++attempt) Listen(addresses);
    thread_ = std::thread([this] { Loop(); });
  }
  ~HeldServer() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    Wake();
    thread_.join();
    for (auto& [fd, c] : conns_) ::close(fd);
    for (int fd : listeners_) ::close(fd);
    ::close(wake_);
  }
  HeldServer(const HeldServer&) = delete;
  HeldServer& operator=(const HeldServer&) = delete;

  int port() const { return port_; }
  bool ok() const { return !listeners_.empty(); }

  // Answers the n requests held longest (and later ones, while n lasts).
  void Release(std::size_t n) {
    {
      std::lock_guard l(mu_);
      credits_ += n;
    }
    Wake();
  }
  // Answers every request held and every later one at once.
  void ReleaseAll() {
    {
      std::lock_guard l(mu_);
      open_ = true;
    }
    Wake();
  }
  std::size_t Held() {
    std::lock_guard l(mu_);
    return held_.size();
  }
  std::size_t MaxHeld() {
    std::lock_guard l(mu_);
    return max_held_;
  }
  std::size_t Answered() {
    std::lock_guard l(mu_);
    return answered_;
  }
  // Connections that the client closed before an answer.
  std::size_t Dropped() {
    std::lock_guard l(mu_);
    return dropped_;
  }
  // A thread that, once n requests are held, calls at_held (a sample of the client while they
  // wait; skipped on time-out) and then releases every answer. Join it.
  std::thread ReleaseOnceHeld(std::size_t n, std::function<void()> at_held) {
    return std::thread([this, n, at_held = std::move(at_held)] {
      if (WaitFor([n](HeldServer& s) { return s.Held() >= n; })) at_held();
      ReleaseAll();
    });
  }
  // Blocks until pred holds of the counts, or the limit passes.
  bool WaitFor(const std::function<bool(HeldServer&)>& pred,
               std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] {
      l.unlock();
      bool done = pred(*this);
      l.lock();
      return done;
    });
  }

 private:
  struct Conn {
    std::string address;
    std::string buf;
    bool held = false;
    bool answered = false;
    bool silent = false;  // never to be answered
  };

  void Listen(int addresses) {
    int port = 0;
    std::vector<int> fds;
    for (int i = 1; i <= addresses; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + static_cast<std::uint32_t>(i));
      a.sin_port = htons(static_cast<std::uint16_t>(port));
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1024) != 0) {
        ::close(fd);
        for (int f : fds) ::close(f);
        return;  // the port is taken on one of the addresses: another try
      }
      if (port == 0) {
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
      }
      fds.push_back(fd);
    }
    port_ = port;
    listeners_ = fds;
  }

  void Wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }

  void Loop() {
    for (;;) {
      std::vector<pollfd> fds;
      fds.push_back({wake_, POLLIN, 0});
      for (int l : listeners_) fds.push_back({l, POLLIN, 0});
      for (auto& [fd, c] : conns_) fds.push_back({fd, POLLIN, 0});
      ::poll(fds.data(), fds.size(), -1);
      std::uint64_t drained;
      while (::read(wake_, &drained, sizeof drained) > 0) {
      }
      {
        std::lock_guard l(mu_);
        if (stop_) return;
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        if (i <= listeners_.size()) {
          Accept(fds[i].fd);
        } else {
          Read(fds[i].fd);
        }
      }
      Answer();
      cv_.notify_all();
    }
  }

  void Accept(int listener) {
    for (;;) {
      sockaddr_in a{};
      socklen_t len = sizeof a;
      int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&a), &len, SOCK_NONBLOCK);
      if (fd < 0) return;
      sockaddr_in local{};
      len = sizeof local;
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
      char text[INET_ADDRSTRLEN] = {0};
      inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
      conns_[fd].address = text;
    }
  }

  void Read(int fd) {
    Conn& c = conns_[fd];
    char tmp[4096];
    ssize_t r = ::recv(fd, tmp, sizeof tmp, 0);
    if (r <= 0) {
      Close(fd, c.answered);
      return;
    }
    if (c.held || c.answered || c.silent) return;  // one request per connection
    c.buf.append(tmp, static_cast<std::size_t>(r));
    if (c.buf.find("\r\n\r\n") == std::string::npos) return;
    c.held = true;
    std::lock_guard l(mu_);
    held_.push_back(fd);
    max_held_ = std::max(max_held_, held_.size());
  }

  void Close(int fd, bool answered) {
    std::lock_guard l(mu_);
    auto it = std::find(held_.begin(), held_.end(), fd);
    if (it != held_.end()) held_.erase(it);
    if (!answered) ++dropped_;
    ::close(fd);
    conns_.erase(fd);
  }

  void Answer() {
    for (;;) {
      int fd;
      {
        std::lock_guard l(mu_);
        if (held_.empty() || (!open_ && credits_ == 0)) return;
        if (!open_) --credits_;
        fd = held_.front();
        held_.pop_front();
      }
      Conn& c = conns_[fd];
      const std::string& head = c.buf;
      std::size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
      std::string reply = handler_(c.address, head.substr(sp1 + 1, sp2 - sp1 - 1));
      c.held = false;
      if (reply.empty()) {
        c.silent = true;
        continue;
      }
      {
        std::lock_guard l(mu_);
        ++answered_;
      }
      ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_WR);
      c.answered = true;
      // Closed when the client closes its side (it reads the answer first).
    }
  }

  Handler handler_;
  int wake_ = -1;
  int port_ = 0;
  std::vector<int> listeners_;
  std::map<int, Conn> conns_;  // the server thread's own
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool open_ = false;
  std::size_t credits_ = 0;
  std::deque<int> held_;
  std::size_t max_held_ = 0;
  std::size_t answered_ = 0;
  std::size_t dropped_ = 0;
};

}  // namespace http::client::heldtest
