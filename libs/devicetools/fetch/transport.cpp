#include "devicetools/fetch/transport.h"

namespace devicetools::fetch {

http::client::Options HTTPTransport::DefaultOptions() {
  http::client::Options o;
  o.proxy = "";
  o.keep_alive = false;
  o.verify_peer = true;
  o.follow_redirects = false;
  return o;
}

HTTPTransport::HTTPTransport(http::client::Options options) : client_(std::move(options)) {}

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
      return tl::unexpected(errors::Error::Of(
          http::client::ErrTimeout,
          fmt::format("{} \"{}\": timeout", http::client::MethodWord(req.method), req.url)));
    }
    r.timeout = left;
  }
  return client_.Do(r);
}

std::shared_ptr<RoundTripper> DefaultTransport() {
  static const std::shared_ptr<RoundTripper> t = std::make_shared<HTTPTransport>();
  return t;
}

}  // namespace devicetools::fetch
