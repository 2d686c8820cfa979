// The LAN face of a simulated device, for discovery tests inside a private network namespace:
// the device's API on its own address and port (relayed to the SimDevice, so the scan probe
// gets the device's challenge), mDNS answers to PTR queries for the maker's service types,
// SSDP answers to searches for the maker's basic service, and the description document those
// answers point to.
//
// mDNS: a query from port 5353 is answered by multicast, one from another port by unicast to
// the sender (legacy unicast). Each answer holds the PTR record (instance
// "<model> - <serial>"), SRV (the HTTPS port for the https service, else the HTTP port), TXT
// ("macaddress=<serial>") and A (the device's address). Every answer leaves from the device's
// own address.
//
// Thread-safe: counters may be read at any time; the destructor stops everything.
#pragma once

#include <memory>
#include <string>

#include "base/errors/errors.h"
#include "testing/simdevice/simdevice.h"

namespace simdevice {

struct LanOptions {
  std::string address;           // the device's own IPv4 address, local in the namespace
  std::string interface = "lo";  // where it joins the groups and sends multicast
  int http_port = 80;            // where the device API answers on address; 0: not served
  int https_port = 443;          // announced in the https service's SRV record
  std::string model = "TARN Q1615 Mk III";
  bool mdns = true;
  bool ssdp = true;
  std::string ssdp_target = "urn:tarn-com:service:BasicService:1";
  // SSDP answer tweaks: the LOCATION host ("" = address) and the document served ("" = the
  // device's own).
  std::string location_host;
  std::string description;
};

class LanFace {
 public:
  static errors::Result<std::unique_ptr<LanFace>> Start(const SimDevice& device,
                                                        LanOptions options);
  ~LanFace();
  LanFace(const LanFace&) = delete;
  LanFace& operator=(const LanFace&) = delete;

  std::string DescriptionURL() const;
  int MdnsQueries() const;
  int SsdpSearches() const;
  int DescriptionFetches() const;

  // The description document of a device (serial written in lower case, as devices do).
  static std::string DefaultDescription(const std::string& serial, const std::string& model,
                                        const std::string& address, int http_port);

  struct Impl;

 private:
  explicit LanFace(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace simdevice
