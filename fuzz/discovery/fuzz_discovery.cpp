// Feeds arbitrary datagrams to the LAN discovery packet parser (announcements as the client
// reads them, discover requests as the announcer recognises them) and checks that a packet
// that was read is written and read back to the same packet and the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/scdiscovery/packet.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

bool Same(const scdiscovery::AnnouncePacket& a, const scdiscovery::AnnouncePacket& b) {
  return a.PacketType == b.PacketType && a.ID == b.ID && a.Name == b.Name &&
         a.Version == b.Version && a.Port == b.Port && a.OrgID == b.OrgID &&
         a.OrgName == b.OrgName && a.SCTime == b.SCTime && a.DiscoverPort == b.DiscoverPort &&
         a.CloudConnected == b.CloudConnected && a.GQLVersion == b.GQLVersion;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view datagram(reinterpret_cast<const char*>(data), size);
  const bool request = scdiscovery::IsRequest(datagram);
  Check(request == datagram.starts_with(scdiscovery::DiscoverPacket()));

  auto p = scdiscovery::DecodeAnnouncePacket(datagram);
  if (!p) {
    Check(!p.error().Message().empty());
    return 0;
  }
  if (request) Check(p->PacketType == scdiscovery::kPacketTypeDiscover);
  (void)scdiscovery::PacketString(*p);
  const std::string encoded = scdiscovery::EncodeAnnouncePacket(*p);
  auto back = scdiscovery::DecodeAnnouncePacket(encoded);
  Check(back.has_value() && Same(*back, *p));
  Check(scdiscovery::EncodeAnnouncePacket(*back) == encoded);
  return 0;
}
