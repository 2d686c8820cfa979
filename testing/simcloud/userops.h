// The simulated user-operations registry: POST "/registeruseroperations" over mutual TLS on
// 127.0.0.1 (an ephemeral port). A client must present the site's cloud certificate and the
// identity headers; the JSON array of events is kept. Switch: the status of the answers.
// Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "http/server.h"

namespace simcloud {

class UserOperations {
 public:
  // clientCert: the certificate the site must present (PEM).
  static errors::Result<std::unique_ptr<UserOperations>> Start(const std::string& clientCert);
  ~UserOperations();

  std::string BaseURL() const;  // "https://127.0.0.1:<port>"
  const std::string& CACertPEM() const { return caPEM_; }
  void SetStatus(int status);  // 0: 200

  std::vector<nlohmann::json> Events() const;  // every event accepted, in arrival order
  int Count() const;
  std::vector<std::string> Refusals() const;

 private:
  UserOperations() = default;
  http::Response Serve(const http::Request& req);

  std::string caPEM_, clientCert_;
  mutable std::mutex mu_;
  int status_ = 0;
  std::vector<nlohmann::json> events_;
  int count_ = 0;
  std::vector<std::string> refusals_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace simcloud
