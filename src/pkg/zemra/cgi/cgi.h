// The one request layer of the zemra handlers: every request to a device's HTTP API goes
// through a Handler, which adds the origin header and hands the request to the
// probe-then-authenticate exchange, reading the site's allow-Basic flag per request. Error
// texts name a request's URL without its query, which can carry credentials.
//
// Thread-safe: a Handler holds no mutable state; one instance serves every task.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "httpclient/client.h"
#include "pkg/httpnet/observer.h"
#include "pkg/zemra/zemra.h"

namespace cgi {

using Duration = std::chrono::milliseconds;

// Runs one authenticated exchange; the request already carries its full URL.
class HTTPClientAccessor {
 public:
  virtual ~HTTPClientAccessor() = default;
  virtual errors::Result<http::client::Response> DoAuth(const http::client::Request& req,
                                                        Duration timeout,
                                                        const zemra::Device& device,
                                                        bool allow_basic) = 0;
};

// httpnet::DoAuth with the device's credentials (and expected serial).
class HTTPClientProd : public HTTPClientAccessor {
 public:
  errors::Result<http::client::Response> DoAuth(const http::client::Request& req, Duration timeout,
                                                const zemra::Device& device,
                                                bool allow_basic) override;
};

struct SendResult {
  int status_code = 0;
  std::string body;
};

class Handler {
 public:
  explicit Handler(std::shared_ptr<httpnet::IAuthenticationObserver> auth_observer,
                   std::shared_ptr<HTTPClientAccessor> http_client = nullptr);

  // GET of device.URL + path; the body of a 200 reply, else a device Error.
  errors::Result<std::string> GetTextRequest(std::stop_token ctx, Duration timeout,
                                             const zemra::Device& device,
                                             std::string_view path) const;
  // POST of body (no content type) to device.URL + path.
  errors::Result<std::string> PostTextRequest(std::stop_token ctx, Duration timeout,
                                              const zemra::Device& device, std::string_view path,
                                              std::string body) const;
  // The caller's own request, as it is; any status is returned for the caller to judge.
  errors::Result<SendResult> Send(http::client::Request req, Duration timeout,
                                  const zemra::Device& device) const;

 private:
  struct Reply {
    int status_code;
    std::string status;
    std::string body;
  };
  errors::Result<Reply> Exchange(http::client::Request req, Duration timeout,
                                 const zemra::Device& device) const;

  std::shared_ptr<HTTPClientAccessor> http_client_;
  std::shared_ptr<httpnet::IAuthenticationObserver> auth_observer_;
};

std::unique_ptr<Handler> New(std::shared_ptr<httpnet::IAuthenticationObserver> auth_observer);

// The serial number named in the challenge of a 401 or 403 reply.
errors::Result<std::string> ParseSerial(const http::client::Response& resp);

}  // namespace cgi
