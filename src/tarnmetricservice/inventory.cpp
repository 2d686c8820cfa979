#include "tarnmetricservice/inventory.h"

#include "devices/handler.h"
#include "tarnmetricservice/tarnmetrics.h"

namespace tarnmetrics {

std::vector<metrics::device::Device> device::GetDevices() const {
  auto page = h_.DevicesPartOfSite("serial_ASC", 0, 0);
  std::vector<metrics::device::Device> out;
  for (const auto& d : page.devices) {
    if (auto m = ToMetricsDevice(d)) out.push_back(std::move(*m));
  }
  return out;
}

std::optional<metrics::device::Device> device::GetDevice(const std::string& serial) const {
  auto d = h_.GetDevice(serial);
  if (!d) return std::nullopt;
  return ToMetricsDevice(*d);
}

}  // namespace tarnmetrics
