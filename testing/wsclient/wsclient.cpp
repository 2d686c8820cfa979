/*
 * Speaks the client side of WebSocket over a blocking TCP socket, with or without TLS. Open
 * connects, sends the HTTP upgrade and splits the answer at the blank line: the head is kept, and
 * bytes after it stay in buf_, where Read looks for frames before it turns to the socket. Read
 * answers pings and close frames itself through SendFrame, and WaitClose loops over Read. Each of
 * these loops works against one deadline, so a run of short reads does not restart the time-out.
 */
#include "testing/wsclient/wsclient.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace testws {

struct Client::Conn {
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  // SSL_set_fd leaves the socket for the caller to close, so fd is closed here, after the SSL
  // object that uses it.
  ~Conn() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    if (fd >= 0) ::close(fd);
  }
  bool Write(std::string_view d) {
    // One call may take only part of the data, so the loop drops what was sent and goes on with
    // the rest.
    while (!d.empty()) {
      ssize_t n = ssl ? SSL_write(ssl, d.data(), static_cast<int>(d.size()))
                      : ::send(fd, d.data(), d.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      d.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Appends what arrives within the time-out; false on time-out, end or error.
  bool ReadSome(std::string& out, std::chrono::milliseconds timeout) {
    // Bytes already decrypted inside the SSL object do not make the socket readable, so poll is
    // skipped when there are some; it could time out with data at hand.
    if (!(ssl && SSL_pending(ssl) > 0)) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    }
    char b[65536];
    ssize_t n = ssl ? SSL_read(ssl, b, sizeof b) : ::recv(fd, b, sizeof b, 0);
    if (n <= 0) return false;
    out.append(b, static_cast<size_t>(n));
    return true;
  }
};

std::unique_ptr<Client> Client::Open(const Options& o) {
  std::unique_ptr<Client> c(new Client());
  c->c_ = std::make_unique<Conn>();
  Conn& k = *c->c_;
  k.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (k.fd < 0) return nullptr;
  int one = 1;
  setsockopt(k.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The local port stays 0, so the kernel picks one; only the address is fixed.
  if (!o.source.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, o.source.c_str(), &local.sin_addr);
    if (::bind(k.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return nullptr;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(o.port);
  inet_pton(AF_INET, o.host.c_str(), &addr.sin_addr);
  if (::connect(k.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return nullptr;
  if (o.tls) {
    k.ctx = SSL_CTX_new(TLS_client_method());
    k.ssl = SSL_new(k.ctx);
    SSL_set_fd(k.ssl, k.fd);
    if (SSL_connect(k.ssl) != 1) return nullptr;
  }
  unsigned char key[16];
  RAND_bytes(key, sizeof key);
  static const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string k64;
  // Base64 of 16 bytes: five groups of three give 20 characters, and the last byte gives two more
  // plus the padding, 24 in all.
  for (int i = 0; i < 15; i += 3) {
    unsigned v = (key[i] << 16) | (key[i + 1] << 8) | key[i + 2];
    for (int j = 18; j >= 0; j -= 6) k64 += b64[(v >> j) & 63];
  }
  k64 += b64[key[15] >> 2];
  k64 += b64[(key[15] & 3) << 4];
  k64 += "==";
  std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: {}:{}\r\nUpgrade: websocket\r\n",
                                o.target, o.host, o.port);
  if (o.connectionUpgrade) req += "Connection: Upgrade\r\n";
  req += "Sec-WebSocket-Key: " + k64 + "\r\nSec-WebSocket-Version: 13\r\n";
  if (!o.protocol.empty()) req += "Sec-WebSocket-Protocol: " + o.protocol + "\r\n";
  for (const auto& [n, v] : o.headers) req += n + ": " + v + "\r\n";
  req += "\r\n";
  if (!k.Write(req)) return nullptr;
  const auto deadline = std::chrono::steady_clock::now() + o.timeout;
  size_t end;
  while ((end = c->buf_.find("\r\n\r\n")) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !k.ReadSome(c->buf_, left)) break;
  }
  // Without a full head the client is still returned, with status 0 and whatever arrived as its
  // head.
  if (end == std::string::npos) {
    c->head_ = c->buf_;
    return c;
  }
  c->head_ = c->buf_.substr(0, end + 4);
  c->buf_.erase(0, end + 4);
  // The code follows "HTTP/1.1 ", which is 9 characters long.
  if (c->head_.size() > 12) c->status_ = std::atoi(c->head_.c_str() + 9);
  return c;
}

Client::~Client() = default;

bool Client::SendFrame(int opcode, std::string_view payload) {
  std::string f;
  f += static_cast<char>(0x80 | opcode);
  // Lengths up to 125 fit in the second byte; 126 and 127 there announce a 2-byte or 8-byte
  // big-endian length. A payload of 300 is sent as 126, 0x01, 0x2c. The 0x80 bit says the payload
  // is masked, as the protocol demands of clients.
  if (payload.size() < 126) {
    f += static_cast<char>(0x80 | payload.size());
  } else if (payload.size() < 65536) {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xff);
  } else {
    f += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i)
      f += static_cast<char>((static_cast<uint64_t>(payload.size()) >> (8 * i)) & 0xff);
  }
  unsigned char mask[4];
  RAND_bytes(mask, 4);
  f.append(reinterpret_cast<char*>(mask), 4);
  const size_t at = f.size();
  f.append(payload);
  for (size_t i = 0; i < payload.size(); ++i)
    f[at + i] = static_cast<char>(f[at + i] ^ mask[i % 4]);
  return c_->Write(f);
}

bool Client::Send(std::string_view text) { return SendFrame(1, text); }

std::optional<Message> Client::Read(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string message;
  int messageOpcode = 0;
  for (;;) {
    // One whole frame in buf_?
    if (buf_.size() >= 2) {
      const auto* b = reinterpret_cast<const unsigned char*>(buf_.data());
      const bool fin = b[0] & 0x80;
      const int opcode = b[0] & 0x0f;
      uint64_t len = b[1] & 0x7f;
      size_t at = 2;
      if (len == 126 && buf_.size() >= 4) {
        len = (uint64_t(b[2]) << 8) | b[3];
        at = 4;
      } else if (len == 127 && buf_.size() >= 10) {
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | b[2 + i];
        at = 10;
      } else if (len >= 126) {
        at = 0;  // length not complete yet
      }
      // An incomplete frame stays in buf_ untouched and is parsed again from its start after the
      // next read.
      if (at && buf_.size() >= at + len) {
        std::string payload = buf_.substr(at, len);
        buf_.erase(0, at + len);
        if (opcode == 9) {
          SendFrame(10, payload);
          continue;
        }
        if (opcode == 10) continue;
        if (opcode == 8) {
          Message m;
          m.opcode = 8;
          if (payload.size() >= 2) {
            m.closeCode = static_cast<uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                                static_cast<unsigned char>(payload[1]));
            m.closeReason = payload.substr(2);
          }
          // The echo carries the code alone. Payload bytes 0x03 0xe8 give closeCode 1000; an empty
          // payload leaves it 0.
          SendFrame(8, payload.substr(0, 2));
          return m;
        }
        // Continuation frames carry opcode 0, so the first fragment's opcode holds for the whole
        // message. Control frames in between are handled above and leave message alone.
        if (opcode != 0) messageOpcode = opcode;
        message += payload;
        if (fin) return Message{messageOpcode, std::move(message), 0, {}};
        continue;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !c_->ReadSome(buf_, left)) return std::nullopt;
  }
}

uint16_t Client::WaitClose(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    // Messages other than a close are dropped here.
    auto m = Read(left);
    if (!m) return 0;
    if (m->opcode == 8) return m->closeCode;
  }
}

ProcessStatus StatusOf(int pid) {
  ProcessStatus s;
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  // When the file cannot be opened the loop body does not run and the fields stay 0.
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string key;
    long v = 0;
    l >> key >> v;
    if (key == "VmHWM:") s.hwmKiB = v;
    if (key == "VmRSS:") s.rssKiB = v;
    if (key == "Threads:") s.threads = v;
  }
  return s;
}

}  // namespace testws
