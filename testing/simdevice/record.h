// The inventory record of a simulated device, for tests that seed a store with one. Test-only.
#pragma once

#include <string>

#include "testing/simdevice/simdevice.h"
#include "types/device.h"

namespace simdevice {

// How to reach sim as root, and the firmware it runs.
inline types::Device Record(const SimDevice& sim, const std::string& hardwareID) {
  types::Device d;
  d.DeviceID = sim.Serial();
  d.IP = "127.0.0.1";
  d.PresentationURL = sim.URL();
  d.HTTPPort = sim.Port();
  d.Username = "root";
  d.Password = sim.Password("root").value_or("");
  d.HardwareID = hardwareID;
  const auto fw = sim.Firmware();
  d.FirmwareVersion = fw.active;
  d.InactiveFirmwareVersion = fw.inactive;
  return d;
}

// Record, as a reachable site device whose credentials work.
inline types::Device SiteRecord(const SimDevice& sim, const std::string& hardwareID) {
  types::Device d = Record(sim, hardwareID);
  d.IsPartOfSite = true;
  d.NetworkStatus = types::NetworkStatus::kReachable;
  d.CredentialsStatus = true;
  d.IsRootPasswordNotSet = false;
  d.FactoryDefaulted = false;
  return d;
}

}  // namespace simdevice
