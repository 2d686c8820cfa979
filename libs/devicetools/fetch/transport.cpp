#include "devicetools/fetch/transport.h"

#include "httpclient/url.h"

namespace devicetools::fetch {

http::client::Options HTTPTransport::DefaultOptions() {
  http::client::Options o;
  o.proxy = "";
  o.keep_alive = false;
  o.verify_peer = true;
  o.follow_redirects = false;
  return o;
}

HTTPTransport::HTTPTransport(http::client::Options options,
                             std::optional<http::client::DeviceLimits> limits)
    : options_(std::move(options)), limits_(std::move(limits)) {
  // The client it keeps is freed before the TLS library's clean-up at exit only when that
  // library was set up first; the process-wide transport can be made before any client.
  http::client::GlobalInit();
}

errors::Result<http::client::Response> HTTPTransport::RoundTrip(const Request& req) {
  http::client::Request r;
  r.method = req.method;
  r.url = req.url;
  r.header = req.header;
  r.body = req.body;
  r.body_reader = req.body_reader;
  r.content_length = req.content_length;
  r.stop = req.stop;
  if (req.deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*req.deadline - Clock::now());
    if (left.count() <= 0) {
      return tl::unexpected(
          errors::Error::Of(http::client::ErrTimeout,
                            fmt::format("{} \"{}\": timeout", http::client::MethodWord(req.method),
                                        http::client::WithoutQuery(req.url))));
    }
    r.timeout = left;
  }
  return ClientForNow()->Do(r);
}

std::shared_ptr<const http::client::Client> HTTPTransport::ClientForNow() {
  const auto limits = limits_.value_or(http::client::ProcessDeviceLimits());
  std::lock_guard l(mu_);
  if (!client_ || client_limits_ != limits) {
    // Exchanges under way keep the client they took.
    client_ = std::make_shared<const http::client::Client>(
        http::client::WithDeviceLimits(options_, limits));
    client_limits_ = limits;
  }
  return client_;
}

std::shared_ptr<RoundTripper> DefaultTransport() {
  static const std::shared_ptr<RoundTripper> t = std::make_shared<HTTPTransport>();
  return t;
}

}  // namespace devicetools::fetch
