/*
 * Asks the device to restart with a single request limited to ten seconds, and puts its own prefix
 * before any failure message.
 */
#include "pkg/zemra/restart/restart.h"

#include <chrono>

namespace zemra::restart {

errors::Status Handler::RestartDevice(std::stop_token ctx, const zemra::Device& device) const {
  auto r =
      cgiHandler->GetTextRequest(ctx, std::chrono::seconds(10), device, "tarn-cgi/restart.cgi");
  if (!r) return errors::Failf("could not restart device: {}", r.error().Message());
  return errors::Ok();
}

}  // namespace zemra::restart
