/*
 * Handles the text side of SSDP: it builds the search request, recognises and splits the
 * datagrams, and turns an XML device description into a discovered device. For a description,
 * ParseSSDPXml flattens the document into a table of element paths, picks and checks the required
 * fields from it, and HitFromDescription converts the result. LocationNamesSender tells whether a
 * location points back at the host that sent it. The functions do no network work themselves, and
 * the state they share is a few function-local statics, built on first use and constant
 * afterwards.
 */
#include "devices/discovery/ssdp/description.h"

#include <re2/re2.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <map>
#include <pugixml.hpp>

namespace ssdp {
namespace {

std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

// Drops a namespace prefix, so "x:device" and "device" lead to the same path.
std::string LocalName(const char* qname) {
  std::string_view n(qname);
  auto colon = n.find(':');
  return std::string(colon == std::string_view::npos ? n : n.substr(colon + 1));
}

// One required field of the description. A null validation accepts every value, even an empty one;
// field is the member that ParseSSDPXml fills.
struct Parser {
  const char* path;
  const RE2* validation;
  const char* field_name;
  std::string XMLDevice::*field;
};

const std::vector<Parser>& Parsers() {
  static const RE2 kSerial("([0-9A-Fa-f]){12}");
  static const RE2 kURL("https?://.*/");
  static const std::vector<Parser> p = {
      {"/root/device/friendlyName", nullptr, "FriendlyName", &XMLDevice::FriendlyName},
      {"/root/device/manufacturer", nullptr, "Manufacturer", &XMLDevice::Manufacturer},
      {"/root/device/modelDescription", nullptr, "ModelDescription", &XMLDevice::ModelDescription},
      {"/root/device/modelName", nullptr, "ModelName", &XMLDevice::ModelName},
      {"/root/device/modelNumber", nullptr, "ModelNumber", &XMLDevice::ModelNumber},
      {"/root/device/serialNumber", &kSerial, "SerialNumber", &XMLDevice::SerialNumber},
      {"/root/device/presentationURL", &kURL, "PresentationURL", &XMLDevice::PresentationURL},
  };
  return p;
}

// Element path -> the last run of character data directly inside it; a later element with
// the same path replaces an earlier one. Iterative, so deep nesting cannot exhaust the stack.
std::map<std::string, std::string> PathTable(const pugi::xml_document& doc) {
  std::map<std::string, std::string> table;
  // An element still being walked; next_child is where the walk resumes once a nested element is
  // done.
  struct Frame {
    pugi::xml_node node;
    pugi::xml_node next_child;
    std::string path;
    std::string text;
  };
  std::vector<Frame> stack;
  for (pugi::xml_node top = doc.first_child(); top; top = top.next_sibling()) {
    if (top.type() != pugi::node_element) continue;
    stack.push_back({top, top.first_child(), "/" + LocalName(top.name()), ""});
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (!f.next_child) {
        table[f.path] = f.text;
        stack.pop_back();
        continue;
      }
      pugi::xml_node c = f.next_child;
      // Must move on before the push_back below, which may reallocate the stack and leave f
      // dangling.
      f.next_child = c.next_sibling();
      if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
        // Assigns instead of appending, so "ab<x/>cd" yields "cd".
        f.text = c.value();
      } else if (c.type() == pugi::node_element) {
        std::string path = f.path + "/" + LocalName(c.name());
        stack.push_back({c, c.first_child(), std::move(path), ""});
      }
    }
  }
  return table;
}

}  // namespace

// The environment is read once, on the first call, and later changes have no effect. An unset or
// empty variable gives the default.
const std::string& SearchTarget() {
  static const std::string target = [] {
    const char* v = std::getenv("TARN_SC_SSDP_SEARCH_TARGET");
    return v && *v ? std::string(v) : std::string("urn:tarn-com:service:BasicService:1");
  }();
  return target;
}

std::string SearchMessage(std::string_view target) {
  std::string m = "M-SEARCH * HTTP/1.1\r\n";
  m += "ST: ";
  m += target;
  m += "\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 5\r\n\r\n";
  return m;
}

bool IsAnswerOrNotify(std::string_view d) {
  return d.rfind("HTTP/1.1 200 OK", 0) == 0 || d.rfind("NOTIFY * HTTP/1.1", 0) == 0;
}

// The start line is skipped unchecked, and a datagram without any line break yields an empty list,
// not an error. One line without a colon fails the whole datagram.
errors::Result<std::vector<HeaderLine>> ParseHTTPUHeaders(std::string_view d) {
  std::vector<HeaderLine> out;
  size_t pos = d.find("\r\n");
  if (pos == std::string_view::npos) return out;
  pos += 2;
  // pos may equal the size, where substr still gives an empty line and ends the loop; beyond it
  // substr would throw.
  while (pos <= d.size()) {
    size_t end = d.find("\r\n", pos);
    std::string_view line = d.substr(pos, end == std::string_view::npos ? end : end - pos);
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      return errors::Failf("invalid line while parsing HTTP headers: {}", line);
    }
    out.push_back({std::string(line.substr(0, colon)), Trim(line.substr(colon + 1))});
    if (end == std::string_view::npos) break;
    pos = end + 2;
  }
  return out;
}

// Keys are compared exactly, case included, and the first of several equal keys wins.
std::optional<std::string> FindHeader(const std::vector<HeaderLine>& headers,
                                      std::string_view key) {
  for (const auto& h : headers) {
    if (h.key == key) return h.value;
  }
  return std::nullopt;
}

errors::Result<XMLDevice> ParseSSDPXml(std::string_view body) {
  pugi::xml_document doc;
  // The declaration is kept for the encoding check below. Whitespace-only text is kept too, and as
  // the last run it counts: "<a>x<b/> </a>" gives a single space for a.
  auto res = doc.load_buffer(body.data(), body.size(),
                             pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_declaration,
                             pugi::encoding_utf8);
  if (!res)
    return errors::Failf("XML syntax error: {} at offset {}", res.description(), res.offset);
  for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling()) {
    if (n.type() != pugi::node_declaration) continue;
    std::string enc = n.attribute("encoding").value();
    std::transform(enc.begin(), enc.end(), enc.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // No declared encoding counts as UTF-8, and lowering the case first lets "UTF-8" through.
    if (!enc.empty() && enc != "utf-8") {
      return errors::Failf("xml: encoding \"{}\" declared but Decoder.CharsetReader is nil",
                           n.attribute("encoding").value());
    }
  }
  const auto table = PathTable(doc);
  XMLDevice dev;
  for (const auto& p : Parsers()) {
    auto it = table.find(p.path);
    // Only an absent element ends up here; an empty one is in the table with an empty text.
    if (it == table.end()) return errors::Failf("missing value for field {} in XML", p.field_name);
    if (p.validation && !RE2::PartialMatch(it->second, *p.validation)) {
      return errors::Failf("invalid value {} for field {} in XML", it->second, p.field_name);
    }
    dev.*p.field = it->second;
  }
  return dev;
}

common::DiscoveredDevice HitFromDescription(const XMLDevice& d, const std::string& sender_ip) {
  common::DiscoveredDevice hit;
  hit.Serial = d.SerialNumber;
  std::transform(hit.Serial.begin(), hit.Serial.end(), hit.Serial.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // The sender's address and port 80 stand when the presentation URL cannot be parsed.
  hit.IP = sender_ip;
  hit.HTTPPort = 80;
  if (auto u = boost::urls::parse_uri_reference(d.PresentationURL)) {
    std::string authority(u->encoded_authority());
    if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    hit.IP = authority.substr(0, authority.find(':'));
    std::string_view port = u->port();
    int p = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    // The port counts only if the whole text is a number that fits an int; an empty or overflowing
    // one gives 80.
    hit.HTTPPort = !port.empty() && ec == std::errc() && end == port.data() + port.size() ? p : 80;
  }
  hit.HTTPSPort = 0;
  hit.Protocol = "SSDP";
  hit.DeviceType = "TARN";
  hit.ModelName = d.ModelName;
  return hit;
}

// Compares text and resolves nothing: a host name is refused even if it would lead to the sender,
// while the port is free. parse_uri wants a scheme, so a relative location is refused as well.
bool LocationNamesSender(std::string_view location, std::string_view sender_ip) {
  auto u = boost::urls::parse_uri(location);
  if (!u) return false;
  std::string scheme(u->scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "http" && scheme != "https") return false;
  return u->host_type() == boost::urls::host_type::ipv4 && u->encoded_host() == sender_ip &&
         !u->has_userinfo();
}

}  // namespace ssdp
