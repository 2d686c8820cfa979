// HTTP/1.1 server, plain or TLS, with keep-alive, WebSocket upgrades and graceful shutdown.
//
// Listen binds the address and serves at once: a small fixed pool of I/O threads runs every
// connection asynchronously, and handlers run on a bounded pool of worker threads (handlers may
// block; a request that finds every worker busy and the queue full is answered 503). Every
// limit and time-out is a field of ServerLimits (http/limits.h). Request bodies are read whole,
// up to the route's MaxBodySize or else ServerLimits::max_body_bytes. Shutdown stops
// accepting, closes idle connections, asks WebSockets to close, lets running requests finish
// and then closes their connections; after the deadline it closes everything and reports
// "context deadline exceeded". Server methods are thread-safe; the destructor shuts down (if
// not done) and joins every thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/errors/errors.h"
#include "http/limits.h"
#include "http/message.h"

namespace http {

// Returned by Shutdown when it was already called, and reported as "serving ended" cause.
inline const errors::Sentinel ErrServerClosed{"http: Server closed"};
// The TLS settings could not be loaded (certificate, key, CA, ciphers).
inline const errors::Sentinel ErrTLSConfig{"tls: bad configuration"};

// TLS 1.2 suites: ECDHE key exchange with an AEAD cipher only (TLS 1.3 suites are all that).
inline constexpr const char* kSecureCipherList =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

enum class TLSVersion { k1_2, k1_3 };

enum class ClientAuth {
  kNone,              // no client certificate requested
  kRequest,           // asked for, any certificate accepted unverified
  kVerifyIfGiven,     // asked for, verified against client_ca_pem when sent
  kRequireAndVerify,  // required and verified against client_ca_pem
};

struct TLSConfig {
  std::string certificate_pem;  // leaf first, then intermediates
  std::string private_key_pem;
  TLSVersion min_version = TLSVersion::k1_2;
  std::string cipher_list = kSecureCipherList;
  ClientAuth client_auth = ClientAuth::kNone;
  std::string client_ca_pem;  // one or more CA certificates
};

struct ServerOptions {
  // "" or "0.0.0.0"/"::" for every interface.
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0: the system chooses
  std::optional<TLSConfig> tls;
  ServerLimits limits;
  // Called once, on the accept thread, when serving ends with an error other than Shutdown.
  std::function<void(const errors::Error&)> on_serve_error;
};

class Server {
 public:
  // Binds and starts serving. Errors: the listen error, ErrTLSConfig, or a thread that could
  // not be started.
  static errors::Result<std::unique_ptr<Server>> Listen(ServerOptions options, Handler handler);

  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t Port() const;
  // The bound address ("127.0.0.1:41234").
  std::string Address() const;
  // The connections the server holds now, and how many of them wait idle for a request.
  struct ConnectionCounts {
    std::size_t open = 0, idle = 0;
  };
  ConnectionCounts Connections() const;

  // Returns once every connection is closed; after the deadline (none given:
  // ServerLimits::shutdown_timeout) the rest is closed and it fails.
  errors::Status Shutdown(std::optional<std::chrono::milliseconds> deadline = std::nullopt);

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
