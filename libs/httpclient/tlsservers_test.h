// HTTPS listeners on 127.0.0.1 for the client's session tests: `count` ports served by one
// thread with one TLS context (one certificate, session tickets on), each answering every
// request with an empty 200 and closing. Each port records, per connection, whether the
// client resumed a session and the key-exchange group agreed. Test-only; not part of the
// library.
#pragma once

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace http::client::tlstest {

class TLSServers {
 public:
  // groups: the servers' own list of key-exchange groups ("" = the library's configuration).
  TLSServers(std::size_t count, const std::string& cert_pem, const std::string& key_pem,
             const std::string& groups = "")
      : resumed_(count), groups_(count) {
    // A close_notify written after the client has closed must not end the test.
    signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    ok_ = cert && key && SSL_CTX_use_certificate(ctx_, cert) == 1 &&
          SSL_CTX_use_PrivateKey(ctx_, key) == 1 &&
          (groups.empty() || SSL_CTX_set1_groups_list(ctx_, groups.c_str()) == 1);
    X509_free(cert);
    EVP_PKEY_free(key);
    for (std::size_t i = 0; ok_ && i < count; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof(a);
      ok_ = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
            listen(fd, 16) == 0 && getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
      listeners_.push_back(fd);
      ports_.push_back(ntohs(a.sin_port));
    }
    ok_ = ok_ && pipe(wake_) == 0;
    if (ok_) thread_ = std::thread([this] { Serve(); });
  }
  ~TLSServers() {
    if (thread_.joinable()) {
      (void)!write(wake_[1], "x", 1);
      thread_.join();
    }
    for (int fd : listeners_) close(fd);
    for (int fd : wake_) close(fd);
    SSL_CTX_free(ctx_);
  }
  TLSServers(const TLSServers&) = delete;
  TLSServers& operator=(const TLSServers&) = delete;

  bool ok() const { return ok_; }
  std::string URL(std::size_t i) const {
    return "https://127.0.0.1:" + std::to_string(ports_[i]) + "/";
  }
  // Whether each connection port i took so far resumed a session, in order.
  std::vector<bool> Resumed(std::size_t i) {
    std::lock_guard lk(mu_);
    return resumed_[i];
  }
  // The group of each connection port i took so far ("X25519", "secp384r1", ...), in order.
  std::vector<std::string> Groups(std::size_t i) {
    std::lock_guard lk(mu_);
    return groups_[i];
  }

 private:
  void Serve() {
    std::vector<pollfd> fds;
    for (int fd : listeners_) fds.push_back({fd, POLLIN, 0});
    fds.push_back({wake_[0], POLLIN, 0});
    while (poll(fds.data(), fds.size(), -1) >= 0 && fds.back().revents == 0) {
      for (std::size_t i = 0; i + 1 < fds.size(); ++i) {
        if (fds[i].revents & POLLIN) Answer(i, accept(fds[i].fd, nullptr, nullptr));
      }
    }
  }
  // One connection, to its end: the handshake, one request head, the answer.
  void Answer(std::size_t i, int fd) {
    if (fd < 0) return;
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      {
        std::lock_guard lk(mu_);
        resumed_[i].push_back(SSL_session_reused(ssl) == 1);
        const char* group = OBJ_nid2sn(SSL_get_negotiated_group(ssl));
        groups_[i].push_back(group ? group : "");
      }
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl, buf, sizeof(buf));
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
      SSL_shutdown(ssl);
    }
    ERR_clear_error();
    SSL_free(ssl);
    close(fd);
  }

  SSL_CTX* ctx_ = nullptr;
  bool ok_ = false;
  std::vector<int> listeners_;
  std::vector<int> ports_;
  int wake_[2] = {-1, -1};
  std::mutex mu_;
  std::vector<std::vector<bool>> resumed_;        // under mu_
  std::vector<std::vector<std::string>> groups_;  // under mu_
  std::thread thread_;
};

}  // namespace http::client::tlstest
