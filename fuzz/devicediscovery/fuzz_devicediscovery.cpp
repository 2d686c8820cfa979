// The first byte chooses the reader: 0 an mDNS answer, 1 an SSDP answer's header block (and
// its LOCATION check), anything else a description document. The rest is the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "devices/discovery/bonjour/packet.h"
#include "devices/discovery/ssdp/description.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t kind = data[0];
  std::span<const uint8_t> rest(data + 1, size - 1);
  std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  if (kind == 0) {
    if (auto p = bonjour::ParsePacket(rest, "192.168.1.20:5353")) (void)bonjour::HitFromPacket(*p);
  } else if (kind == 1) {
    if (!ssdp::IsAnswerOrNotify(text)) return 0;
    auto headers = ssdp::ParseHTTPUHeaders(text);
    if (!headers) return 0;
    if (auto loc = ssdp::FindHeader(*headers, "LOCATION")) {
      (void)ssdp::LocationNamesSender(*loc, "192.168.1.20");
    }
  } else {
    if (auto d = ssdp::ParseSSDPXml(text)) (void)ssdp::HitFromDescription(*d, "192.168.1.20");
  }
  return 0;
}
