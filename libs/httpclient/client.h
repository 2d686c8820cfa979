// The one outgoing HTTP client of the program, on libcurl.
//
// Every request sets its proxy explicitly (Options::proxy, "" = direct), so the proxy
// environment variables are never read; signals are never used; time-outs are per request.
// Bodies are sent from memory or streamed from a Reader (a Reader error aborts the transfer:
// the server never sees a complete body); replies are read into memory or streamed to a
// Sink. Header fields with an empty value are sent as empty fields, "Expect: 100-continue"
// is never sent, and a GET may carry a body. Error texts name the URL without its query,
// which can carry credentials.
//
// Thread-safety: a Client is immutable after construction and may be used by any number of
// threads at once; each call of Do runs one exchange on its own curl handle. With
// keep_alive on, the calls share one connection cache (guarded by the client's locks);
// with it off, every exchange opens and closes its own connection. CloseIdleConnections may
// be called from any thread at any time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "httpclient/header.h"
#include "httpclient/io.h"

namespace http::client {

namespace detail {
struct TransferAccess;
}

// The exchange was stopped through the request's stop token.
inline const errors::Sentinel ErrCanceled{"context canceled"};
// A time-out of the client or of the request ran out.
inline const errors::Sentinel ErrTimeout{"timeout"};
// The reply's body is longer than Options::max_response_body_bytes.
inline const errors::Sentinel ErrResponseTooLarge{"response body too large"};
// Nothing listens on the server's port (ECONNREFUSED).
inline const errors::Sentinel ErrConnectionRefused{"connection refused"};

// curl's global set-up; every client calls it, a program calls it first, before any thread.
void GlobalInit();

struct Options {
  std::string proxy;                             // proxy URL; "" = direct connection
  std::chrono::milliseconds timeout{0};          // whole exchange including the body; 0 = none
  std::chrono::milliseconds connect_timeout{0};  // connection set-up (TCP and TLS); 0 = curl's
  std::chrono::milliseconds response_header_timeout{0};  // until the reply's headers; 0 = none
  std::chrono::milliseconds tcp_keepalive{0};            // TCP keep-alive probe interval; 0 = off
  bool keep_alive = true;                     // reuse connections between exchanges of this client
  std::chrono::milliseconds idle_timeout{0};  // kept-alive connections idle longer are closed
  // With keep_alive: connections kept open between exchanges; 0 = curl's default (5). Size it
  // to the exchanges that run at once: past it, every exchange that ends closes a connection
  // and the next one opens (and handshakes) another.
  std::size_t max_connections = 0;
  bool verify_peer = true;  // false: any server certificate and host name is accepted
  std::string ca_file;      // PEM bundle to verify servers with (else the system's)
  std::string ca_pem;       // PEM bundle text, instead of ca_file
  // Accept exactly this server certificate (the first PEM block) and no other, with no
  // host-name check; replaces verify_peer and the CA settings. A resumed TLS session is one
  // that a handshake with that certificate began.
  std::string pinned_cert_pem;
  // Mutual TLS: the client certificate (chain) and its key, as PEM text or files.
  std::string client_cert_pem;
  std::string client_key_pem;
  std::string client_cert_file;
  std::string client_key_file;
  size_t max_response_header_bytes = 0;  // 0 = no limit of ours
  // A longer body (in memory or to a Sink) ends the exchange with ErrResponseTooLarge; a
  // declared Content-Length beyond it fails before the body is read. 0 = no limit.
  size_t max_response_body_bytes = 0;
  bool follow_redirects = false;
  bool http2 = false;  // HTTP/1.1 only unless set
  // Ends every exchange of the client as the request's own stop does (the process's stop).
  std::stop_token stop;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Header header;
  // The body: `body` is sent with its length; `body_reader` is streamed, with the declared
  // content_length when it is not negative, else in chunked coding. Neither: no body.
  std::optional<std::string> body;
  std::shared_ptr<Reader> body_reader;
  int64_t content_length = -1;
  // Ends the exchange early (ErrCanceled).
  std::stop_token stop;
  // A reused connection that closes before any answer: send the request once more on a new
  // connection instead of failing. Only for requests a server may receive twice.
  bool resend_once = false;
  // Overrides Options::timeout for this exchange when not 0.
  std::chrono::milliseconds timeout{0};
  // A tighter bound than Options::max_response_body_bytes for this exchange's body when not 0.
  size_t max_response_body_bytes = 0;
  // "host:port:address[,address...]" entries that replace name resolution for this exchange
  // (the addresses a caller has checked are the ones connected to). Not used through a proxy.
  std::vector<std::string> resolve;
};

struct Response {
  int status_code = 0;
  std::string status;  // "200 OK": the code and the reason phrase
  std::string proto;   // "HTTP/1.1"
  Header header;
  std::string body;  // empty when the body went to a Sink
};

// Receives a streamed reply: `headers` once before the first body byte (also for an empty
// body), then `data` for each piece. An error from either aborts the exchange; Do then
// returns that error (wrapped) as its cause.
struct Sink {
  std::function<errors::Status(const Response&)> headers;
  std::function<errors::Status(std::string_view)> data;
};

class Client {
 public:
  explicit Client(Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Options& options() const { return options_; }

  // Runs one exchange. Any HTTP status is a result; only failures to reach the server, to
  // send, to read, a time-out or a body over the limit are errors, in the form
  // `Get "<url without query>": <reason>`.
  errors::Result<Response> Do(const Request& req) const;
  errors::Result<Response> Do(const Request& req, const Sink& sink) const;

  // Closes the kept-alive connections that no exchange uses now; exchanges under way keep
  // theirs until they end, and the next exchange opens a new one.
  void CloseIdleConnections() const;

 private:
  friend struct detail::TransferAccess;  // sets up exchanges as Do does, for other drivers
  struct Shared;
  Options options_;
  std::unique_ptr<Shared> shared_;
};

// "Get", "Post": the method as the error texts write it.
std::string MethodWord(std::string_view method);

}  // namespace http::client
