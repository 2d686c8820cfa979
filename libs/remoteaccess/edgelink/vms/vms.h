// The video management destination of the edge link. This platform has none: every request is
// refused with ErrNotSupported. A working client with the same two operations may replace it.
//
// Thread-safe (stateless).
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "base/errors/errors.h"
#include "httpclient/client.h"
#include "httpclient/io.h"

namespace vms {

inline const errors::Sentinel ErrNotSupported{"vms requests are not supported on this platform"};

class UnsupportedVMSClient {
 public:
  errors::Result<http::client::Response> DoRequest(const std::string& url,
                                                   const std::string& method,
                                                   const http::client::Header& headers,
                                                   const std::optional<std::string>& body) const;
  errors::Result<http::client::Response> DoChunkedRequest(
      std::stop_token stop, const std::string& url, const std::string& method,
      const http::client::Header& headers, std::shared_ptr<http::client::Reader> body) const;
};

}  // namespace vms
