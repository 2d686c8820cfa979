/*
 * Builds and signs the task service's protocol-buffer requests and sends them through a shared
 * publisher, with a missing publisher reported as an error instead of being dereferenced.
 */
#include "cloud/client.h"

#include "httpclient/url.h"

namespace cloud {

errors::Result<http::client::Request> Client::NewProtoRequest(const std::string& correlationID,
                                                              const std::string& method,
                                                              const std::string& path,
                                                              std::string body) {
  if (!p_) return errors::Fail("[NewProtoRequest] client is nil");
  http::client::Request req;
  req.method = method;
  req.url = p_->URLFor(url_ + path);
  // Parsed only to reject a malformed address before any signing; the parsed form is dropped and
  // the text is kept.
  if (auto u = http::client::ParseURL(req.url); !u) return tl::unexpected(u.error());
  req.body = std::move(body);
  req.header.Set("X-Tarn-Correlation-Id", correlationID);
  p_->AddIdentityHeaders(req.header);
  req.header.Set("Accept", "application/x-protobuf");
  req.header.Set("Content-Type", "application/x-protobuf");
  // Signing is the last step, and its failure returns the error alone, so a caller gets no
  // unsigned request to send.
  if (auto st = p_->SignUsingCachedJWT(req); !st) return tl::unexpected(st.error());
  return req;
}

errors::Result<http::client::Response> Client::Do(const http::client::Request& req,
                                                  std::size_t maxBodyBytes) {
  if (!p_) return errors::Fail("[Do] client is nil");
  return p_->DoTLS(req, maxBodyBytes);
}

}  // namespace cloud
