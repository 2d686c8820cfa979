// The host's network interfaces as the LAN protocols see them: which ones are usable for
// IPv4 multicast discovery, their addresses, and one descriptive line per interface for the
// start-up log. Every function reads the system afresh and keeps no state; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/errors/errors.h"

namespace network {

// An IP address (4 bytes for IPv4, 16 for IPv6) with its network mask of the same length.
struct IPNet {
  std::vector<uint8_t> IP;
  std::vector<uint8_t> Mask;

  bool IsIPv4() const { return IP.size() == 4; }
  int PrefixLength() const;  // -1 when the mask is not contiguous
};

struct Interface {
  int Index = 0;
  int MTU = 0;
  std::string Name;
  std::vector<uint8_t> HardwareAddr;  // empty when the interface has none
  unsigned Flags = 0;                 // IFF_* bits of <net/if.h>

  bool Up() const;
  bool Multicast() const;
  bool PointToPoint() const;
  bool Loopback() const;
};

// The address checks of the interface filter; ip is 4 or 16 bytes (IPv4-in-IPv6 counts as
// IPv4).
bool IsUnspecified(const std::vector<uint8_t>& ip);
bool IsLinkLocalUnicast(const std::vector<uint8_t>& ip);
bool IsLinkLocalMulticast(const std::vector<uint8_t>& ip);

// Every interface of the host in index order, usable or not.
errors::Result<std::vector<Interface>> AllInterfaces();
// The interface's addresses, IPv4 and IPv6.
errors::Result<std::vector<IPNet>> InterfaceAddrs(const Interface& ifi);

// Up, multicast-capable, not point-to-point, a name without "(dockernat)" in any case, and at
// least one address that is neither unspecified nor link-local. addrs is the interface's
// address list or the failure to read it (then the interface is not usable).
bool ValidInterface(const Interface& ifi, const errors::Result<std::vector<IPNet>>& addrs);

// The usable interfaces in system order; on failure to list them the error (no list).
errors::Result<std::vector<Interface>> Interfaces();

// The IPv4 addresses of the usable interfaces as address-and-mask pairs, interface by
// interface; interfaces whose addresses cannot be read are skipped.
std::vector<IPNet> LocalIPNetworks();
// The same addresses in dotted text.
std::vector<std::string> LocalAddresses();

// True when the interface holds ip (4-byte or IPv4-in-IPv6 form) as one of its IPv4 addresses.
bool InterfaceHasIP(const Interface& ifi, const std::vector<uint8_t>& ip);

// "AA:BB:.. name-padded-to-15 a.b.c.d/n(m.m.m.m),..." for one interface and its addresses.
std::string InterfaceText(const Interface& ifi, const std::vector<IPNet>& addrs);
// One InterfaceText line per usable interface; empty when they cannot be listed.
std::vector<std::string> InterfaceTexts();

// Dotted decimal of a 4-byte mask, "" for any other length.
std::string IPv4MaskString(const std::vector<uint8_t>& mask);
// Dotted text of a 4-byte address, the usual IPv6 text of a 16-byte one.
std::string IPString(const std::vector<uint8_t>& ip);
// Parses dotted IPv4 text (also the IPv4-in-IPv6 text form) into 4 bytes; empty on failure.
std::vector<uint8_t> ParseIPv4(std::string_view text);

}  // namespace network
