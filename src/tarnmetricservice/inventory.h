// The metrics service's view of the device inventory: the usable site devices in serial
// order, and one device read on its own for its credentials.
#pragma once

#include "devices/handler_fwd.h"
#include "metrics/device/device.h"

namespace tarnmetrics {

class device {
 public:
  explicit device(devices::Handler& h) : h_(h) {}
  // The site's usable devices, serial ascending.
  std::vector<metrics::device::Device> GetDevices() const;
  // That one device, when it is usable.
  std::optional<metrics::device::Device> GetDevice(const std::string& serial) const;

 private:
  devices::Handler& h_;
};

}  // namespace tarnmetrics
