/*
 * Repeats one pass of opt-in check, device lookup and send, where each step runs only if the one
 * before it succeeded and left something to report.
 */
#include "metrics/devicesreporter/devicesreporter.h"

#include "metrics/qellogger/qellogger.h"

namespace metrics::devicesreporter {

errors::Status report(std::stop_token stop, const Deps& deps) {
  auto optin = deps.optin(stop);
  if (!optin) return errors::Wrap(optin.error(), "failed to get optin");
  // Not opted in counts as success, so the loop logs nothing and the device getter is not called.
  if (!*optin) return errors::Ok();
  auto devices = deps.devices();
  if (devices.empty()) return errors::Ok();
  std::vector<std::string> serials;
  serials.reserve(devices.size());
  for (const auto& d : devices) serials.push_back(d.Serial);
  if (auto st = deps.send(stop, serials); !st)
    return errors::Wrap(st.error(), "failed to send device list");
  return errors::Ok();
}

void InitiateReporting(std::stop_token stop, const Deps& deps, std::chrono::milliseconds every) {
  do {
    if (stop.stop_requested()) return;
    if (auto st = report(stop, deps); !st)
      qellogger::Errorf("failed to report devices: {}", st.error().Message());
  } while (deps.sleep(every, stop));
}

}  // namespace metrics::devicesreporter
