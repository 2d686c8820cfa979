// The benches' network: a private network namespace (loopback with 10.99.0.1/24) where
// simulated devices answer on addresses of their own.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/netns/netns.h"
#include "testing/simdevice/lan.h"
#include "testing/simdevice/simdevice.h"

namespace discovery_bench {

struct Lan {
  std::unique_ptr<netns::ScopedNetns> ns;
  std::vector<std::unique_ptr<simdevice::SimDevice>> devices;
  std::vector<std::unique_ptr<simdevice::LanFace>> faces;
};

// Enters the namespace on the calling thread and starts a device per (serial, address); with
// multicast off they answer the HTTP scan only. Prints why and returns nothing on failure.
inline std::optional<Lan> StartLan(const std::vector<std::pair<std::string, std::string>>& devices,
                                   bool multicast) {
  Lan lan;
  auto ns = netns::ScopedNetns::Enter("10.99.0.1", 24);
  if (!ns) {
    std::fprintf(stderr, "needs a private network namespace: %s\n", ns.error().Message().c_str());
    return std::nullopt;
  }
  lan.ns = std::move(*ns);
  for (const auto& [serial, address] : devices) {
    simdevice::Options o;
    o.serial = serial;
    auto d = simdevice::SimDevice::Start(o);
    if (!d) {
      std::fprintf(stderr, "device %s: %s\n", serial.c_str(), d.error().Message().c_str());
      return std::nullopt;
    }
    simdevice::LanOptions lo;
    lo.address = address;
    lo.mdns = lo.ssdp = multicast;
    auto f = simdevice::LanFace::Start(**d, lo);
    if (!f) {
      std::fprintf(stderr, "device %s: %s\n", serial.c_str(), f.error().Message().c_str());
      return std::nullopt;
    }
    lan.devices.push_back(std::move(*d));
    lan.faces.push_back(std::move(*f));
  }
  return lan;
}

}  // namespace discovery_bench
