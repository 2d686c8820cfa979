// A minimal HTTP/1.1 server on 127.0.0.1 for the client's tests: it records each request as
// received on the wire (header lines, decoded body, whether the body was complete) and
// answers with whatever the test's handler returns. Test-only; not part of the library.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace http::client::rawtest {

struct RawRequest {
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;
  bool chunked = false;
  bool complete = false;  // body fully received (length reached / last chunk seen)
  int connection = 0;     // 1-based number of the TCP connection it came on

  // Names match without regard to case and the first of repeated fields wins; nullopt tells a
  // missing field from an empty one.
  std::optional<std::string> Header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    }
    return std::nullopt;
  }
};

// One thread accepts connections and each connection gets a thread of its own running Serve. mu_
// guards the recorded requests, the head count and the lists of descriptors and threads. The
// handler runs on the connection threads without that lock, so with several connections it must
// cope with concurrent calls.
class RawServer {
 public:
  // Returns the raw reply bytes; an empty text closes the connection without a reply.
  using Handler = std::function<std::string(const RawRequest&)>;

  explicit RawServer(Handler h) : handler_(std::move(h)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, which getsockname reads back below.
    a.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, when the socket is listening and port_ is set, as Loop begins to accept at
    // once.
    thread_ = std::thread([this] { Loop(); });
  }
  // The order matters: the accept thread is stopped and joined first, so no connection can be
  // added while the rest are shut down and joined.
  ~RawServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    {
      std::lock_guard l(mu_);
      for (int c : fds_) ::shutdown(c, SHUT_RDWR);
    }
    // Joined without mu_, because Serve takes it to record a request. The descriptors are closed
    // only after this, so no thread can use a number the system has given out again.
    for (auto& t : conns_) t.join();
    for (int c : fds_) ::close(c);
  }

  int port() const { return port_; }
  std::string URL(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<RawRequest> Requests() {
    std::lock_guard l(mu_);
    return requests_;
  }
  // Blocks until n requests (complete or not) have been recorded.
  bool WaitRequests(size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock l(mu_);
    // True when the count is reached, false when the limit runs out first.
    return cv_.wait_for(l, limit, [&] { return requests_.size() >= n; });
  }
  // Blocks until n request heads have been read (the body may still be arriving).
  bool WaitHeads(size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return heads_ >= n; });
  }
  int Connections() const { return connections_; }

 private:
  void Loop() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      // The destructor's shutdown of the listening socket makes accept fail, which ends the loop.
      if (c < 0) return;
      int n = ++connections_;
      // Held while the thread starts, so its descriptor and thread object are both listed before
      // it can record anything.
      std::lock_guard l(mu_);
      fds_.push_back(c);
      conns_.emplace_back([this, c, n] { Serve(c, n); });
    }
  }

  // Reads more bytes into buf; false at the end of the connection.
  static bool Fill(int c, std::string& buf) {
    char tmp[8192];
    ssize_t r = ::recv(c, tmp, sizeof tmp, 0);
    // An orderly close (0) and an error (-1) both count as the end.
    if (r <= 0) return false;
    buf.append(tmp, static_cast<size_t>(r));
    return true;
  }

  // Serves the requests of one connection in turn. buf outlives each round, so bytes read beyond
  // one request become the start of the next. Ending only shuts the socket down; the descriptor
  // stays listed for the destructor to close.
  void Serve(int c, int conn) {
    std::string buf;
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!Fill(c, buf)) {
          ::shutdown(c, SHUT_RDWR);
          return;
        }
      }
      RawRequest req;
      req.connection = conn;
      std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      size_t pos = head.find("\r\n");
      std::string line = head.substr(0, pos);
      // The target lies between the first and last space: in "GET /a HTTP/1.1" these are at 3 and
      // 6, giving the two characters "/a".
      size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
      req.method = line.substr(0, sp1);
      req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      // pos stands on the line break before a header line, hence the steps of 2; it becomes npos
      // after the last line.
      while (pos != std::string::npos) {
        size_t next = head.find("\r\n", pos + 2);
        std::string h =
            head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        size_t colon = h.find(':');
        std::string k = h.substr(0, colon),
                    v = colon == std::string::npos ? "" : h.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        req.headers.emplace_back(k, v);
        pos = next;
      }
      {
        // Counted before the body is read, so WaitHeads can return while a test still holds the
        // body back.
        std::lock_guard l(mu_);
        ++heads_;
      }
      cv_.notify_all();
      auto te = req.Header("Transfer-Encoding");
      auto cl = req.Header("Content-Length");
      if (te && te->find("chunked") != std::string::npos) {
        req.chunked = true;
        for (;;) {
          size_t e;
          while ((e = buf.find("\r\n")) == std::string::npos) {
            // Leaves complete false; the body keeps the chunks that had fully arrived.
            if (!Fill(c, buf)) goto done;
          }
          // The size is hexadecimal, so "1a" means 26 bytes; parsing stops at the first other
          // character, such as the ";" of an extension.
          size_t n = std::stoul(buf.substr(0, e), nullptr, 16);
          buf.erase(0, e + 2);
          // The 2 extra bytes are the line break after the data; for the zero chunk they are the
          // blank line that ends the body.
          while (buf.size() < n + 2) {
            if (!Fill(c, buf)) goto done;
          }
          req.body += buf.substr(0, n);
          buf.erase(0, n + 2);
          if (n == 0) {
            req.complete = true;
            break;
          }
        }
      } else if (cl) {
        size_t n = std::stoul(*cl);
        while (buf.size() < n) {
          if (!Fill(c, buf)) {
            req.body = buf;
            goto done;
          }
        }
        req.body = buf.substr(0, n);
        buf.erase(0, n);
        req.complete = true;
      } else {
        req.complete = true;
      }
    done:
      // Called only for a complete request; an incomplete one gets no reply and its connection is
      // closed.
      std::string reply = req.complete ? handler_(req) : std::string();
      bool close_after = !req.complete || reply.empty() ||
                         (req.Header("Connection") && *req.Header("Connection") == "close");
      {
        // Recorded after the handler returns but before the reply goes out, so a client that has
        // its reply finds the request in Requests().
        std::lock_guard l(mu_);
        requests_.push_back(req);
      }
      cv_.notify_all();
      // With MSG_NOSIGNAL, a client that has already gone causes a send error instead of a SIGPIPE
      // that would end the test process.
      if (!reply.empty()) ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      if (close_after) {
        ::shutdown(c, SHUT_RDWR);
        return;
      }
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
  std::vector<std::thread> conns_;
  std::vector<int> fds_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RawRequest> requests_;
  size_t heads_ = 0;
};

// Content-Length is computed from the body. Each line in extra_headers must bring its own line
// break, as in "X-A: 1\r\n", since only the blank line is added after them.
inline std::string Reply(int code, const std::string& reason, const std::string& body,
                         const std::string& extra_headers = "") {
  return "HTTP/1.1 " + std::to_string(code) + " " + reason +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra_headers + "\r\n" +
         body;
}

}  // namespace http::client::rawtest
