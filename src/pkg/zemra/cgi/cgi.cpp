/*
 * Sends requests to a device's HTTP API and turns the outcome into a body or a device error.
 * GetTextRequest and PostTextRequest build the URL from device.URL and a path, and Send takes a
 * finished request; all three go through Exchange, which adds the header, reads the Basic flag and
 * calls the HTTPClientAccessor. The text methods treat a status other than 200 as an error, while
 * Send hands it back. A failed exchange is reported as a device error with status 0.
 */
#include "pkg/zemra/cgi/cgi.h"

#include "base/log/log.h"
#include "base/text/text.h"
#include "fmt/format.h"
#include "httpclient/url.h"
#include "pkg/httpnet/auth.h"
#include "pkg/httpnet/httpnet.h"

namespace cgi {

errors::Result<http::client::Response> HTTPClientProd::DoAuth(const http::client::Request& req,
                                                              Duration timeout,
                                                              const zemra::Device& device,
                                                              bool allow_basic) {
  // The serial goes along with the credentials so that the exchange can refuse a device whose
  // challenge names another one.
  return httpnet::DoAuth(req, timeout, device.Username, device.Password, allow_basic,
                         device.Serial);
}

// A null http_client selects HTTPClientProd; a test can pass its own accessor instead.
Handler::Handler(std::shared_ptr<httpnet::IAuthenticationObserver> auth_observer,
                 std::shared_ptr<HTTPClientAccessor> http_client)
    : http_client_(http_client ? std::move(http_client) : std::make_shared<HTTPClientProd>()),
      auth_observer_(std::move(auth_observer)) {}

std::unique_ptr<Handler> New(std::shared_ptr<httpnet::IAuthenticationObserver> auth_observer) {
  return std::make_unique<Handler>(std::move(auth_observer));
}

errors::Result<Handler::Reply> Handler::Exchange(http::client::Request req, Duration timeout,
                                                 const zemra::Device& device) const {
  httpnet::AddPalvaneLineHeader(req);
  // Without an observer Basic stays off. Asking here, not in the constructor, lets a changed site
  // setting apply to the next request of an existing Handler.
  bool allow_basic = auth_observer_ && auth_observer_->IsBasicAllowed();
  auto resp = http_client_->DoAuth(req, timeout, device, allow_basic);
  if (!resp) return tl::unexpected(resp.error());
  return Reply{resp->status_code, resp->status, std::move(resp->body)};
}

errors::Result<std::string> Handler::GetTextRequest(std::stop_token ctx, Duration timeout,
                                                    const zemra::Device& device,
                                                    std::string_view path) const {
  http::client::Request req;
  req.method = "GET";
  // The two parts are joined as they are, so one slash must come from device.URL or from path.
  req.url = device.URL + std::string(path);
  req.stop = ctx;
  // A malformed URL ends here as a plain error with no device status, before anything is sent.
  if (auto u = http::client::ParseURL(req.url); !u) {
    return errors::Failf("could not create request: {}", u.error().Message());
  }
  // Passed as a copy, because the error text below still needs req.url.
  auto reply = Exchange(req, timeout, device);
  if (!reply) {
    return errors::Fail(zemra::NewError(
        device, 0, fmt::format("failed to contact {}, {}", device, reply.error().Message())));
  }
  if (reply->status_code == 200) return std::move(reply->body);
  return errors::Fail(
      zemra::NewError(device, reply->status_code,
                      fmt::format("failed to GET: {}{}\n{}", http::client::WithoutQuery(req.url),
                                  text::Quote(reply->status), text::Quote(reply->body))));
}

errors::Result<std::string> Handler::PostTextRequest(std::stop_token ctx, Duration timeout,
                                                     const zemra::Device& device,
                                                     std::string_view path,
                                                     std::string body) const {
  http::client::Request req;
  req.method = "POST";
  req.url = device.URL + std::string(path);
  req.stop = ctx;
  req.body = std::move(body);
  if (auto u = http::client::ParseURL(req.url); !u) {
    return errors::Failf("could not create request: {}", u.error().Message());
  }
  auto reply = Exchange(std::move(req), timeout, device);
  // req has been moved from by now, so the URL for the error text is built again, without its
  // query.
  const std::string url = http::client::WithoutQuery(device.URL + std::string(path));
  if (!reply) {
    return errors::Fail(zemra::NewError(
        device, 0, fmt::format("failed to contact {}, {}", device, reply.error().Message())));
  }
  if (reply->status_code == 200) return std::move(reply->body);
  return errors::Fail(
      zemra::NewError(device, reply->status_code,
                      fmt::format("failed to POST to '{}'. Got response {}:\n{}", url,
                                  text::Quote(reply->status), text::Quote(reply->body))));
}

errors::Result<SendResult> Handler::Send(http::client::Request req, Duration timeout,
                                         const zemra::Device& device) const {
  auto reply = Exchange(std::move(req), timeout, device);
  // Status 0 separates "no usable reply" from an HTTP status, which is returned as a result.
  if (!reply) return errors::Fail(zemra::NewError(device, 0, reply.error().Message()));
  return SendResult{reply->status_code, std::move(reply->body)};
}

errors::Result<std::string> ParseSerial(const http::client::Response& resp) {
  return httpnet::ParseSerial(resp);
}

}  // namespace cgi
