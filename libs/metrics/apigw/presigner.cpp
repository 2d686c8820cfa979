/*
 * Builds the upload request without sending it or reading the body; the rate-limit check comes
 * first, so a limited result needs neither a URL nor headers.
 */
#include "metrics/apigw/presigner.h"

namespace metrics::presigner {

errors::Result<http::client::Request> Presigner::CreateRequest(
    std::shared_ptr<http::client::Reader> body, int64_t content_length) const {
  if (rateLimited) return errors::Fail(ErrRequestWasRateLimited);
  http::client::Request req;
  req.method = "PUT";
  req.url = cepUrl;
  req.body_reader = std::move(body);
  req.content_length = content_length;
  for (const auto& [k, v] : SignedHeaders) req.header.Add(http::client::Header::Canonical(k), v);
  return req;
}

}  // namespace metrics::presigner
