// The mDNS wire side of device discovery: the four PTR queries for the maker's service types
// and the compact reader of a device's answer. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "devices/discovery/common/discovered.h"

namespace bonjour {

struct Query {
  const char* name;  // for the log line of a failed send
  std::vector<std::uint8_t> bytes;
};
// tarnHTTPSRequestPacket, tarnHTTPRequestPacket, tarnVideoRequestPacket, tarnNvrRequestPacket.
const std::vector<Query>& Queries();

// What one acceptable answer yields.
struct Packet {
  std::string mac;                     // serial from a TXT record ("sn=" or "macaddress=")
  std::string name;                    // service instance name (friendly name)
  std::string service;                 // service type name, labels concatenated
  std::string source;                  // sender address without port
  std::vector<std::string> addresses;  // A records in packet order
  int httpPort = 0;
  int httpsPort = 0;
};

// Reads one datagram; nullopt when it is not an acceptable answer. sender is "a.b.c.d:port".
// Never reads past the datagram, whatever it holds.
std::optional<Packet> ParsePacket(std::span<const std::uint8_t> data, std::string_view sender);

// The hit an acceptable answer gives, or nullopt when it has no instance name and its sender
// is not among its A records.
std::optional<common::DiscoveredDevice> HitFromPacket(const Packet& p);

// "TARN <model> - <12 hex>" -> "TARN <model>"; "" otherwise.
std::string FriendlyNameToModelName(const std::string& name);

}  // namespace bonjour
