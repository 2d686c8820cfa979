// Test doubles of the WebRTC stack and a small TCP server on 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "remoteaccess/webrtcproxy/bridge.h"
#include "remoteaccess/webrtcproxy/peer.h"

namespace webrtcproxy {

// Stands in for a data channel without a network: Send records what the code under test writes,
// while Receive and Fire play the stack's side. The state is public so that a test can lock mu and
// wait on cv for a condition.
class FakeDataChannel : public DataChannel {
 public:
  explicit FakeDataChannel(std::string label, bool open = true)
      : label_(std::move(label)), open_(open) {}
  std::string Label() const override { return label_; }
  bool IsOpen() const override { return open_; }
  // Fails only after Close, whatever open_ says. Send("ab") and then Send("cde") leave sent
  // "abcde", sends 2 and max_send 3, so message boundaries survive only in the counters.
  errors::Status Send(std::string_view b) override {
    std::lock_guard l(mu);
    if (closed) return errors::Fail("data channel closed");
    sent += b;
    ++sends;
    max_send = std::max(max_send, b.size());
    cv.notify_all();
    return {};
  }
  std::uint64_t BufferedAmount() const override { return buffered.load(); }
  void SetBufferedAmountLowThreshold(std::uint64_t b) override { threshold = b; }
  void OnMessage(std::function<void(std::string_view)> h) override {
    Set(on_message, std::move(h));
  }
  void OnOpen(std::function<void()> h) override { Set(on_open, std::move(h)); }
  void OnClose(std::function<void()> h) override { Set(on_close, std::move(h)); }
  void OnBufferedAmountLow(std::function<void()> h) override { Set(on_low, std::move(h)); }
  // Leaves open_ alone and runs no handler; a test that wants the close event calls Fire with
  // on_close.
  void Close() override {
    std::lock_guard l(mu);
    closed = true;
    cv.notify_all();
  }
  // As the stack would call them.
  void Receive(std::string_view b) {
    std::function<void(std::string_view)> h;
    {
      std::lock_guard l(mu);
      // Copied under the lock and called outside it, because the handler may call Send, which
      // takes mu again.
      h = on_message;
    }
    if (h) h(b);
  }
  void Fire(std::function<void()> FakeDataChannel::*which) {
    std::function<void()> h;
    {
      std::lock_guard l(mu);
      h = this->*which;
    }
    if (h) h();
  }
  std::string Sent() {
    std::lock_guard l(mu);
    return sent;
  }
  bool IsClosed() {
    std::lock_guard l(mu);
    return closed;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::string label_;
  std::atomic<bool> open_;
  // Set by the test alone: Send does not raise it, and crossing the threshold fires nothing.
  std::atomic<std::uint64_t> buffered{0};
  std::uint64_t threshold = 0;
  std::string sent;
  int sends = 0;
  std::size_t max_send = 0;
  bool closed = false;
  std::function<void(std::string_view)> on_message;
  std::function<void()> on_open, on_close, on_low;

 private:
  template <class F>
  void Set(F& f, F h) {
    std::lock_guard l(mu);
    f = std::move(h);
  }
};

struct CountingCollector : StatsCollector {
  void CollectBytes(std::int64_t n) override { bytes += n, ++calls; }
  std::atomic<std::int64_t> bytes{0};
  std::atomic<int> calls{0};
};

// Accepts connections on 127.0.0.1 and runs a handler per connection on its own thread.
class TcpServer {
 public:
  explicit TcpServer(std::function<void(int fd)> handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed port lets the kernel pick a free one, which getsockname reads back below.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 64);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    accept_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // The way out of the loop once the destructor has shut the listening socket down.
        if (c < 0) return;
        ++accepted;
        std::lock_guard l(mu_);
        conns_.push_back(c);
        workers_.emplace_back([this, c] { handler_(c); });
      }
    });
  }
  // The accept thread is joined first so that conns_ and workers_ stop growing. Shutting the
  // connections down then wakes handlers blocked in recv, and the descriptors are closed only
  // after the workers end, so no handler sees its number reused.
  ~TcpServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    accept_.join();
    {
      std::lock_guard l(mu_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& w : workers_) w.join();
    for (int c : conns_) ::close(c);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::atomic<int> accepted{0};

  // Ends on end of stream, an error or a short send; MSG_NOSIGNAL turns a vanished peer into an
  // error instead of SIGPIPE.
  static void Echo(int fd) {
    char b[65536];
    for (;;) {
      ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n <= 0) return;
      if (::send(fd, b, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
    }
  }

 private:
  std::function<void(int)> handler_;
  int fd_ = -1, port_ = 0;
  std::thread accept_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
};

}  // namespace webrtcproxy
