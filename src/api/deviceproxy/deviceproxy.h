// The device proxy of the API server: an administrator's request under "/devices/<device ID>"
// goes to that site device's own web interface, at the address of the device's stored record
// (never a host named by the request), and the device's stored credentials answer its Basic or
// Digest challenge (Basic only while the site allows it). The caller's permission token and
// Authorization header never reach the device, and credentials go only in answer to the
// exchange's own challenge, and only when it names the device's serial (never ahead of a
// challenge from a cached one).
//
// Every refusal and every failed forwarding is 502 with an empty body, logged at ERROR as
// "network error: <reason>": a caller without "qiv_admin", no device ID, an unknown device, a
// device outside the site, a device without a usable address, a device that cannot be
// reached. Replies are bounded by the process's device limits (TARN_SC_DEVICE_TIMEOUT,
// TARN_SC_DEVICE_MAX_RESPONSE_BYTES, ...); request bodies by the API server's own limit.
//
// Thread-safe: the handler may serve any number of requests at once; the transports' stores
// are locked per step, and every request registers its device's current credentials again.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/errors/errors.h"
#include "devicetools/fetch/auth.h"
#include "devicetools/fetch/transport.h"
#include "http/message.h"
#include "pkg/httpnet/observer.h"
#include "types/device.h"

namespace deviceproxy {

inline constexpr char kPrefix[] = "/devices/";

// How the proxy looks a device up (the device inventory).
class DeviceGetter {
 public:
  virtual ~DeviceGetter() = default;
  virtual std::optional<types::Device> GetDevice(const std::string& id) = 0;
};

// Any handle with GetDevice(id) -> optional<types::Device> (devices::Handler).
template <class H>
class GetterOf : public DeviceGetter {
 public:
  explicit GetterOf(std::shared_ptr<H> h) : h_(std::move(h)) {}
  std::optional<types::Device> GetDevice(const std::string& id) override {
    return h_->GetDevice(id);
  }

 private:
  std::shared_ptr<H> h_;
};

// The ID after "/devices/" up to the next "/" or "?" of a request target; none when empty.
std::optional<std::string> parseDeviceID(std::string_view target);
// path without prefix when it begins with it; "" becomes "/".
std::string deviceStripBasePathPrefix(std::string_view path, std::string_view prefix);

// Remembers the serial each device host is expected to name in its challenge, and fails an
// exchange whose 401 names another one, so that the authenticating transport above it never
// answers a challenge of a device that took over another's address.
class SerialCheck : public devicetools::fetch::RoundTripper {
 public:
  explicit SerialCheck(std::shared_ptr<devicetools::fetch::RoundTripper> inner);
  void Expect(std::string_view url, std::string serial);
  errors::Result<http::client::Response> RoundTrip(const devicetools::fetch::Request& req) override;

 private:
  struct State;
  std::shared_ptr<devicetools::fetch::RoundTripper> inner_;
  std::shared_ptr<State> state_;
};

// The proxy's own authenticating transports: one that answers Digest only, one that answers
// Basic too, over one serial check; basic_allowed picks one per request.
struct Transport {
  std::shared_ptr<devicetools::fetch::AuthTransport> digest_only;
  std::shared_ptr<devicetools::fetch::AuthTransport> with_basic;
  std::shared_ptr<SerialCheck> serials;
  std::shared_ptr<const httpnet::IAuthenticationObserver> basic_allowed;
};

// Over inner, or a direct transport for devices (any device certificate accepted, no
// connection kept, no redirects, the process's device limits) when none is given.
Transport NewTransport(std::shared_ptr<const httpnet::IAuthenticationObserver> basic_allowed,
                       std::shared_ptr<devicetools::fetch::RoundTripper> inner = nullptr);

class Proxy : public std::enable_shared_from_this<Proxy> {
 public:
  Proxy(std::shared_ptr<DeviceGetter> devices, Transport transport);

  // "/devices/" and the handler of every path below it; the handler keeps the proxy alive.
  std::pair<std::string, http::Handler> Routes() const;
  http::Response ServeHTTP(http::Request& req) const;

 private:
  struct Target;
  errors::Result<Target> Direct(const http::Request& req) const;

  std::shared_ptr<DeviceGetter> devices_;
  Transport transport_;
};

std::shared_ptr<Proxy> NewProxy(std::shared_ptr<DeviceGetter> devices, Transport transport);

}  // namespace deviceproxy
