/*
 * Resets a device with a single GET and reports a malformed URL, a failed transfer and a status
 * other than 200 as distinct errors.
 */
#include "pkg/zemra/factorydefault/factorydefault.h"

#include <chrono>

#include "httpclient/url.h"

namespace factorydefault {

errors::Status Handler::HardFactoryDefault(const zemra::Device& device) const {
  http::client::Request req;
  req.method = "GET";
  req.url = device.URL + "tarn-cgi/hardfactorydefault.cgi";
  // Parsed just for validity, so a bad address fails before sending.
  if (auto u = http::client::ParseURL(req.url); !u)
    return errors::Wrap(u.error(), "failed to create request");
  auto r = CgiClient->Send(req, std::chrono::seconds(10), device);
  if (!r) return errors::Wrap(r.error(), "failed to send request");
  if (r->status_code != 200) return errors::Failf("incorrect status code {}", r->status_code);
  return errors::Ok();
}

}  // namespace factorydefault
