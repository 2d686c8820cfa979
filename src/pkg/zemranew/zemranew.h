// An object-style device client whose requests are authenticated only when the device's
// challenge names the serial number the caller expects: credentials never reach another
// device. A Zemra factory, built once around one shared HTTP client (keep-alive on, any
// device certificate accepted, bounded by the device limits: a request whose caller sets no
// time-out of its own ends at the limits' overall time-out, or earlier by its stop token),
// makes a Device per device. Error texts name URLs without their query.
//
// Thread-safety: the factory and its client are shared by all threads; the allow-Basic flag
// is atomic and copied into each Device when it is made. A Device is used by one thread at a
// time.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "base/errors/errors.h"
#include "httpclient/client.h"
#include "httpclient/devicelimits.h"

namespace zemranew {

// What the client needs of an HTTP client.
class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  virtual errors::Result<http::client::Response> Do(const http::client::Request& req) = 0;
  virtual errors::Result<http::client::Response> Get(const std::string& url) = 0;
};

// The shared device client: direct, any certificate, keep-alive, bounded by limits.
std::shared_ptr<HTTPClient> NewDeviceHTTPClient(
    const http::client::DeviceLimits& limits = http::client::ProcessDeviceLimits());

// "error creating request, <cause>" and the like; the cause is Cause().
bool IsNewRequestError(const errors::Error& e);
bool IsAddingAuthToRequestError(const errors::Error& e);
bool IsDoError(const errors::Error& e);

struct TarnOS {
  unsigned Major = 0;
  unsigned Minor = 0;
  unsigned Patch = 0;
};

class Client {
 public:
  explicit Client(std::shared_ptr<HTTPClient> http_client) : httpClient(std::move(http_client)) {}
  // Probes the device and attaches credentials, after checking the challenge names serial.
  errors::Status AddAuth(http::client::Request& req, const std::string& serial,
                         const std::string& username, const std::string& password,
                         bool allow_basic) const;
  HTTPClient& http() const { return *httpClient; }

 private:
  std::shared_ptr<HTTPClient> httpClient;
};

class Device {
 public:
  Device(std::shared_ptr<const Client> client, bool allow_basic, std::string serial,
         std::string base_url, std::string username, std::string password, TarnOS os);

  // baseURL + path (path begins with "/"), authenticated, with the origin header.
  errors::Result<http::client::Request> NewRequestWithContext(
      std::stop_token ctx, const std::string& method, const std::string& path,
      std::optional<std::string> body = std::nullopt) const;
  // A stop already requested gives "context canceled" and nothing is sent.
  errors::Result<http::client::Response> Do(const http::client::Request& req) const;
  // A device that does not answer is unreachable without an error; an authentication
  // problem is an error.
  errors::Result<bool> Reachable(std::stop_token ctx) const;
  // The serial named in the device's challenge (no credentials sent).
  errors::Result<std::string> FetchSerial() const;
  void UpdateHandlerAuth(const std::string* username, const std::string* password);

  const TarnOS& tarnOS() const { return tarnOS_; }

 private:
  std::shared_ptr<const Client> client;
  bool allowBasicAuth;
  std::string serialNumber;
  std::string baseURL;
  std::string username;
  std::string password;
  TarnOS tarnOS_;
};

class Zemra {
 public:
  explicit Zemra(std::shared_ptr<HTTPClient> http_client)
      : client(std::make_shared<const Client>(std::move(http_client))) {}
  // Devices made afterwards copy the new value.
  void AllowBasicAuth(bool allowed) { allowBasicAuth.store(allowed); }
  zemranew::Device Device(const std::string& baseURL, const std::string& serialNumber,
                          const std::string& username, const std::string& password,
                          TarnOS os) const;

 private:
  std::shared_ptr<const Client> client;
  std::atomic<bool> allowBasicAuth{false};
};

std::unique_ptr<Zemra> New(std::shared_ptr<HTTPClient> http_client);

}  // namespace zemranew
