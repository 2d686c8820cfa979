// The task-service request builder: protocol-buffer requests below the task service's base
// path, with a correlation ID, the site's identity headers and its cached token (no digest),
// sent over the publisher's TLS client. Holds no mutable state; the pull and push loops use
// it at the same time.
#pragma once

#include <memory>
#include <string>

#include "cloud/publisher.h"
#include "tasks/client/client.h"

namespace cloud {

class Client final : public client::CloudClient {
 public:
  // baseURL: the task service's URL template ("https://<host with %s>/tms").
  Client(std::shared_ptr<const Publisher> p, std::string baseURL)
      : p_(std::move(p)), url_(std::move(baseURL)) {}

  errors::Result<http::client::Request> NewProtoRequest(const std::string& correlationID,
                                                        const std::string& method,
                                                        const std::string& path,
                                                        std::string body) override;
  errors::Result<http::client::Response> Do(const http::client::Request& req,
                                            std::size_t maxBodyBytes) override;

 private:
  std::shared_ptr<const Publisher> p_;
  std::string url_;
};

}  // namespace cloud
