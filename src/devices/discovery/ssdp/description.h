// The text side of SSDP discovery: the M-SEARCH message, the header block of an answer and
// the device description document. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "devices/discovery/common/discovered.h"

namespace ssdp {

// "urn:tarn-com:service:BasicService:1" unless TARN_SC_SSDP_SEARCH_TARGET says otherwise.
const std::string& SearchTarget();
std::string SearchMessage(std::string_view target);

struct HeaderLine {
  std::string key;    // as received
  std::string value;  // trimmed
};
// The header lines after the first line, up to the first empty one. Fails on a line without
// ":" ("invalid line while parsing HTTP headers: <line>").
errors::Result<std::vector<HeaderLine>> ParseHTTPUHeaders(std::string_view datagram);
// The first value whose key is exactly key.
std::optional<std::string> FindHeader(const std::vector<HeaderLine>& headers, std::string_view key);
// A 200 answer or a NOTIFY, exact case.
bool IsAnswerOrNotify(std::string_view datagram);

struct XMLDevice {
  std::string FriendlyName, Manufacturer, ModelDescription, ModelName, ModelNumber, SerialNumber,
      PresentationURL;
};
// Reads the seven root-device fields; each must be present, SerialNumber and PresentationURL
// must hold their patterns. Errors: "missing value for field <F> in XML", "invalid value <v>
// for field <F> in XML", or the XML reader's own.
errors::Result<XMLDevice> ParseSSDPXml(std::string_view body);

// The hit a description gives; sender_ip is the answer's sender without port.
common::DiscoveredDevice HitFromDescription(const XMLDevice& d, const std::string& sender_ip);

// True when location is an http(s) URL whose host is exactly sender_ip: a description is
// fetched only from the device that answered.
bool LocationNamesSender(std::string_view location, std::string_view sender_ip);

}  // namespace ssdp
