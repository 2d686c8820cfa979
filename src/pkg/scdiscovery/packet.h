// The site controllers' LAN announcement protocol on the wire: the announce packet (one
// compact JSON object, keys in a fixed order, empty values left out) and the 17-byte discover
// request. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace scdiscovery {

// What an announcement says about the site; supplied on demand by the announcer's content
// function.
struct AnnounceInfo {
  std::string ID;
  std::string Name;
  std::string Version;
  int APIPort = 0;
  std::string OrgID;
  std::string OrgName;
  bool CloudConnected = false;
  std::string GQLVersion;
};

inline constexpr const char* kPacketTypeAnnounce = "announce";
inline constexpr const char* kPacketTypeDiscover = "discover";

// One announce packet (also what a decoded datagram holds).
struct AnnouncePacket {
  std::string PacketType;  // "pt"
  std::string ID;
  std::string Name;
  std::string Version;
  int64_t Port = 0;  // the HTTPS API port
  std::string OrgID;
  std::string OrgName;
  std::string SCTime;
  int64_t DiscoverPort = 0;  // the HTTP discovery port
  bool CloudConnected = false;
  std::string GQLVersion;
};

// An announce packet of the content, the time text and the discovery port.
AnnouncePacket MakeAnnouncePacket(const AnnounceInfo& info, std::string sctime, int discover_port);

// Compact JSON, keys "pt" "id" "name" "version" "port" "orgid" "orgname" "sctime"
// "discoverport" "cloudconnected" "gqlversion" in this order; an empty text, zero or false is
// left out except "pt" and "sctime". Strings are escaped as JSON with (HTML
// characters and U+2028/U+2029 as \u escapes, invalid UTF-8 as U+FFFD).
std::string EncodeAnnouncePacket(const AnnouncePacket& p);

// Decodes a datagram as an announce packet: keys matched without regard to case, unknown keys
// ignored, a value of the wrong JSON type fails (the first such failure is reported).
errors::Result<AnnouncePacket> DecodeAnnouncePacket(std::string_view data);

// The field-named form of a packet: "{name:value ...}".
std::string PacketString(const AnnouncePacket& p);

// {"pt":"discover"}, built once.
const std::string& DiscoverPacket();

// A discover request: its first 17 bytes are the discover packet exactly; more may follow.
bool IsRequest(std::string_view data);

// The current local time as RFC 3339 with whole seconds and the zone offset ("Z" for UTC).
std::string LocalTimeNow();

}  // namespace scdiscovery
