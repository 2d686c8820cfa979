// The HTTP client of the device-operations library: one request to one device (base URL,
// default headers, credentials, time-out), the whole answer read, and every failure reported
// as one of the library's error kinds (devicetools/errors/errors.h):
//   exchange fails by a time-out            -> ErrUnreachable
//   request cannot be built, or fails       -> ErrNetwork
//   401 (after the transport's one retry)   -> ErrInvalidCredentials
//   403                                     -> ErrNotAuthorized
//   500 and above                           -> ErrUnexpectedResponse joined with ErrUnavailable
//   other 300 to 499                        -> ErrUnexpectedResponse, detail the status
// Requests go through an AuthTransport (the client's own, or the process-wide one), which
// answers the device's challenges with this client's credentials. Redirects are followed (at
// most 10).
//
// Thread-safety: a Client is a plain value; its methods are const and may run on several
// threads at once as long as nobody changes its fields meanwhile.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "devicetools/fetch/auth.h"
#include "devicetools/fetch/transport.h"
#include "httpclient/header.h"
#include "httpclient/io.h"

namespace devicetools::fetch {

using Headers = std::map<std::string, std::string>;

// The answer of one exchange.
class Response {
 public:
  std::string Body;
  http::client::Header Header;

 private:
  friend class Client;
  int status_ = 0;
};

class Client {
 public:
  std::string BaseURL;  // absolute URL of the device; "" = none
  Headers DefaultHeaders;
  std::string Password;
  std::string Username;
  // The device's serial, when known: the credentials answer only a challenge naming it.
  std::string Serial;
  // The AuthTransport to use; SharedAuthTransport() when absent.
  std::shared_ptr<AuthTransport> Transport;
  // The whole exchange including redirects, retries and the body; 0 = none of its own (each
  // request on the wire is still bounded by the transport's device limits).
  std::chrono::milliseconds Timeout{0};

  // ref is resolved against BaseURL (an absolute path replaces the base's path). headers
  // replace default headers of the same name; "Content-Length" declares the body's length.
  // On a status error the answer is also stored in *failed when given.
  errors::Result<Response> Fetch(Context ctx, std::string_view ref, std::string_view method,
                                 std::shared_ptr<http::client::Reader> body = nullptr,
                                 const Headers* headers = nullptr,
                                 Response* failed = nullptr) const;

  // POST of body with the content type.
  errors::Result<Response> Post(Context ctx, std::string_view ref, std::string_view content_type,
                                std::string body, Headers headers = {},
                                Response* failed = nullptr) const;

 private:
  errors::Result<Response> Send(Context ctx, std::string_view ref, std::string_view method,
                                std::optional<std::string> bytes,
                                std::shared_ptr<http::client::Reader> reader,
                                const Headers* headers, Response* failed) const;
};

// ref resolved against base (RFC 3986); ref itself when base is "".
errors::Result<std::string> ResolveReference(std::string_view base, std::string_view ref);

}  // namespace devicetools::fetch
