// A small blocking WebSocket client for tests (plain or TLS, unverified), written on sockets
// so that it can bind a chosen loopback source address and send exactly the upgrade a test
// wants. Not thread-safe: one thread uses a client. Test-only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testws {

struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  std::string source;  // local address to bind ("127.0.0.2"), "" for any
  bool tls = false;
  std::string target = "/query";
  std::string protocol = "graphql-transport-ws";  // "" for no Sec-WebSocket-Protocol
  bool connectionUpgrade = true;                  // send "Connection: Upgrade"
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds timeout = std::chrono::seconds(10);
};

struct Message {
  int opcode = 0;  // 1 text, 2 binary, 8 close
  std::string data;
  uint16_t closeCode = 0;  // for a close
  std::string closeReason;
};

class Client {
 public:
  // Connects and sends the upgrade; nullptr when the connection could not be made. Status()
  // is the answer's status (101 for a WebSocket).
  static std::unique_ptr<Client> Open(const Options& o);
  ~Client();

  int Status() const { return status_; }
  const std::string& Head() const { return head_; }
  bool Send(std::string_view text);
  // The next text message or close frame (pings are answered); nullopt on time-out or when
  // the connection ended without a close frame.
  std::optional<Message> Read(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads until a close frame (or the end); its code, 0 when none came in time.
  uint16_t WaitClose(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  struct Conn;

 private:
  Client() = default;
  bool SendFrame(int opcode, std::string_view payload);
  std::unique_ptr<Conn> c_;
  int status_ = 0;
  std::string head_;
  std::string buf_;  // bytes read past what was consumed
};

// Peak resident memory (VmHWM) and current resident memory (VmRSS) of a process in KiB, and its
// number of threads; 0 when unknown.
struct ProcessStatus {
  long hwmKiB = 0, rssKiB = 0, threads = 0;
};
ProcessStatus StatusOf(int pid);

}  // namespace testws
