// The connection to the cloud signaling service: dialing over TLS (the system roots, the five
// public roots of roots.h and any extra roots of the settings) with an exact check of the leaf
// certificate's host, optionally through an HTTP CONNECT proxy, and the JSON message
// connection the target and its message handlers use.
//
// Thread-safe: one thread reads while others write; WriteJSON calls are serialised.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "http/websocket_client.h"

namespace signalingservice {

// What message handlers answer with.
class SignalingServiceWriter {
 public:
  virtual ~SignalingServiceWriter() = default;
  virtual errors::Status WriteJSON(const nlohmann::json& value) = 0;
  // One message that is already JSON text, written as it is (its member order kept).
  virtual errors::Status WriteJSONText(std::string_view text) {
    auto v = nlohmann::json::parse(text, nullptr, false);
    if (v.is_discarded()) return errors::Fail("not a JSON text");
    return WriteJSON(v);
  }
};

struct DialSettings {
  std::string extra_ca_pem;  // trusted beside the system and public roots
  std::chrono::milliseconds handshake_timeout = std::chrono::seconds(45);
  std::size_t max_message_bytes = 4 * 1024 * 1024;
  std::chrono::milliseconds write_timeout = std::chrono::seconds(30);
};

// The leaf check after the standard verification: the URL's host must be the leaf's common
// name, one of its DNS names exactly (no wildcards) or one of its IP addresses.
errors::Status CheckLeafHost(const std::string& host, const http::PeerCertificate& leaf);

class Connection final : public SignalingServiceWriter {
 public:
  explicit Connection(std::unique_ptr<http::WebSocketClient> ws,
                      std::chrono::milliseconds write_timeout,
                      std::shared_ptr<std::function<void()>> pong_relay);
  ~Connection() override;
  // One text message; a stalled write ends the connection.
  errors::Status WriteJSON(const nlohmann::json& value) override;
  errors::Status WriteJSONText(std::string_view text) override;
  errors::Result<std::string> ReadMessage();
  // A ping control frame with the payload "ping", given 15 s.
  errors::Status WritePing();
  void SetReadDeadline(std::chrono::steady_clock::time_point deadline);
  // Called on every pong (on the connection's I/O thread; must not block).
  void SetPongHandler(std::function<void()> handler);
  void Close();

 private:
  std::unique_ptr<http::WebSocketClient> ws_;
  std::chrono::milliseconds write_timeout_;
  std::shared_ptr<std::function<void()>> pong_;
  std::mutex write_mu_;
};

// Dials the registration URL ("wss://host/target?..."); proxy text "" connects directly, one
// beginning with "//" gets "http:" in front, one that does not parse is warned about and not
// used. One dial at a time in the process.
errors::Result<std::unique_ptr<Connection>> Dial(const std::string& proxy, const std::string& url,
                                                 const DialSettings& settings = {},
                                                 std::stop_token stop = {});

// The proxy text made usable: "" when none or unparsable (warned).
std::string NormaliseProxy(const std::string& proxy);

}  // namespace signalingservice
