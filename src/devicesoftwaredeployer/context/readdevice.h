// A read of one stored device, for the two settings handlers.
#pragma once

#include <optional>
#include <string>

#include "eventsource/eventsource.h"
#include "types/device.h"

namespace devicesoftwaredeployer::settingsdetail {

inline std::optional<types::Device> ReadDevice(eventsource::Handler& events,
                                               const std::string& id) {
  auto tx = events.MustBegin(false);
  types::Device d;
  auto got = tx.Get(id, &d);
  tx.MustRollback();
  if (!got) return std::nullopt;
  return d;
}

}  // namespace devicesoftwaredeployer::settingsdetail
