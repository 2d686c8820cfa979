// The result of a presign call: where one core dump is uploaded and with which headers.
// A plain value.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/errors/errors.h"
#include "httpclient/client.h"

namespace metrics::presigner {

inline const errors::Sentinel ErrRequestWasRateLimited{"request was rate limited"};

struct Presigner {
  bool rateLimited = false;
  std::string cepUrl, s3Url;
  std::map<std::string, std::string> SignedHeaders;

  // A PUT of the body to cepUrl with every signed header (canonical names);
  // ErrRequestWasRateLimited when rate limited.
  errors::Result<http::client::Request> CreateRequest(std::shared_ptr<http::client::Reader> body,
                                                      int64_t content_length = -1) const;
};

}  // namespace metrics::presigner
