// One HTTP exchange with a device, as a round tripper: the request value the library's
// transports pass along, the interface of a transport, and the plain transport on libcurl
// (direct connection, certificates verified against the system's roots, no connection kept,
// bounded by the device limits of httpclient/devicelimits.h). The plain transport keeps one
// client for all its exchanges: one trust store and one TLS session cache, so that the next
// exchange with a device resumes its session instead of a full handshake.
//
// Thread-safety: HTTPTransport may be used by any number of threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "base/errors/errors.h"
#include "httpclient/client.h"
#include "httpclient/devicelimits.h"
#include "httpclient/header.h"
#include "httpclient/io.h"

namespace devicetools::fetch {

// A caller's context: stopping it ends the exchange.
using Context = std::stop_token;
using Clock = std::chrono::steady_clock;

struct Credentials {
  std::string username;
  std::string password;
};

struct Request {
  std::string method = "GET";
  std::string url;  // absolute
  http::client::Header header;
  // The body: `body` can be sent any number of times; `body_reader` can be read once.
  std::optional<std::string> body;
  std::shared_ptr<http::client::Reader> body_reader;
  int64_t content_length = -1;  // declared length, -1 = not declared
  Context stop;
  // The exchange's end; when absent, the device limits' overall time-out applies.
  std::optional<Clock::time_point> deadline;
  // The credentials to answer challenges with; when absent, those stored for the host.
  std::optional<Credentials> credentials;
  // The device's serial: credentials answer only a challenge whose realm names it ("" for
  // none known; then the serial stored for the host, if any).
  std::string expected_serial;
};

class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // Any HTTP status is a result; only an exchange that fails is an error.
  virtual errors::Result<http::client::Response> RoundTrip(const Request& req) = 0;
};

class HTTPTransport : public RoundTripper {
 public:
  // Direct, certificates verified, a fresh connection per exchange, no redirects.
  static http::client::Options DefaultOptions();
  // Without limits of its own, each exchange takes the process's device limits.
  explicit HTTPTransport(http::client::Options options = DefaultOptions(),
                         std::optional<http::client::DeviceLimits> limits = std::nullopt);
  errors::Result<http::client::Response> RoundTrip(const Request& req) override;

 private:
  // The client for the limits that apply now; made again only when they have changed.
  std::shared_ptr<const http::client::Client> ClientForNow();

  const http::client::Options options_;
  const std::optional<http::client::DeviceLimits> limits_;
  std::mutex mu_;
  std::shared_ptr<const http::client::Client> client_;  // under mu_
  http::client::DeviceLimits client_limits_;            // under mu_: client_'s limits
};

// The process-wide HTTPTransport with the default options.
std::shared_ptr<RoundTripper> DefaultTransport();

}  // namespace devicetools::fetch
