/*
 * Encodes and decodes the LAN announce packet, and builds and recognises the discover request.
 * Encoding is written by hand: AppendString quotes and escapes keys and texts, so member order and
 * escapes are fixed byte for byte. Decoding hands the datagram to nlohmann's parser, then routes
 * members to fields by key and keeps the first type mismatch. The discover packet goes through the
 * same AppendString but is matched as raw bytes, not parsed. The only state kept between calls is
 * that one constant string.
 */
#include "pkg/scdiscovery/packet.h"

#include <fmt/format.h>
#include <time.h>

#include <cctype>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/log/log.h"
#include "base/timeutil/time.h"

namespace scdiscovery {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t Utf8Length(std::string_view s, size_t i, uint32_t* rune) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  size_t n;
  uint32_t r;
  // 0xc0 and 0xc1 could only begin overlong forms and bytes above 0xf4 would pass U+10FFFF, so
  // neither is a valid lead. ASCII also ends in 0 here, so the caller must deal with bytes below
  // 0x80 first.
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
    r = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    r = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    r = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is refused before the loop, which would otherwise
  // read past the view.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits: e2 80 a8 goes 0x2, 0x80, 0x2028.
    r = (r << 6) | (b(i + k) & 0x3f);
  }
  // Overlong forms, surrogates and values past U+10FFFF are invalid.
  if ((n == 3 && r < 0x800) || (n == 4 && (r < 0x10000 || r > 0x10ffff)) ||
      (r >= 0xd800 && r <= 0xdfff)) {
    return 0;
  }
  *rune = r;
  return n;
}

// Appends s as a quoted JSON string, moving one byte at a time through ASCII and a whole sequence
// at a time through valid UTF-8.
void AppendString(std::string& out, std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xf]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    uint32_t rune = 0;
    size_t n = Utf8Length(s, i, &rune);
    if (n == 0) {
      out += "\\ufffd";
      // Only the bad byte is skipped, so reading resumes at the very next one; a text ending in e2
      // 80 yields two replacement escapes.
      ++i;
    } else if (rune == 0x2028 || rune == 0x2029) {
      out += rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out.push_back('"');
}

// Compares byte by byte, so only single-byte letters fold. The casts matter because tolower is
// undefined for negative char values.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

using Json = nlohmann::ordered_json;

// Names a JSON type for error messages; the default covers signed, unsigned and floating numbers
// alike.
const char* JsonKind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

}  // namespace

AnnouncePacket MakeAnnouncePacket(const AnnounceInfo& info, std::string sctime, int discover_port) {
  AnnouncePacket p;
  p.PacketType = kPacketTypeAnnounce;
  p.ID = info.ID;
  p.Name = info.Name;
  p.Version = info.Version;
  p.Port = info.APIPort;
  p.OrgID = info.OrgID;
  p.OrgName = info.OrgName;
  p.SCTime = std::move(sctime);
  p.DiscoverPort = discover_port;
  p.CloudConnected = info.CloudConnected;
  p.GQLVersion = info.GQLVersion;
  return p;
}

std::string EncodeAnnouncePacket(const AnnouncePacket& p) {
  std::string out = "{";
  bool first = true;
  // The comma goes before every member but the first, so members that are left out leave no stray
  // comma behind.
  auto key = [&](const char* k) {
    if (!first) out.push_back(',');
    first = false;
    AppendString(out, k);
    out.push_back(':');
  };
  auto text = [&](const char* k, const std::string& v, bool always = false) {
    if (v.empty() && !always) return;
    key(k);
    AppendString(out, v);
  };
  auto number = [&](const char* k, int64_t v) {
    if (v == 0) return;
    key(k);
    out += std::to_string(v);
  };
  text("pt", p.PacketType, true);
  text("id", p.ID);
  text("name", p.Name);
  text("version", p.Version);
  number("port", p.Port);
  text("orgid", p.OrgID);
  text("orgname", p.OrgName);
  text("sctime", p.SCTime, true);
  number("discoverport", p.DiscoverPort);
  // Leaving out false loses nothing, since the decoder starts from a packet whose flag is false.
  if (p.CloudConnected) {
    key("cloudconnected");
    out += "true";
  }
  text("gqlversion", p.GQLVersion);
  out.push_back('}');
  return out;
}

errors::Result<AnnouncePacket> DecodeAnnouncePacket(std::string_view data) {
  Json doc;
  try {
    doc = Json::parse(data.begin(), data.end());
  } catch (const Json::parse_error& e) {
    // The parser's byte position counts from 1. Past this test it is below data.size(), so
    // data[at] stays inside the view even for short or empty input.
    if (e.byte >= data.size() ||
        std::string_view(e.what()).find("unexpected end of input") != std::string_view::npos) {
      return errors::Fail("unexpected end of JSON input");
    }
    size_t at = e.byte > 0 ? e.byte - 1 : 0;
    return errors::Failf("invalid character {} at offset {}", fmt::format("'{}'", data[at]), at);
  } catch (const Json::out_of_range&) {
    // A number too large for a double ("1e400"): thrown apart from the syntax errors.
    return errors::Fail("announce packet: a number is out of range");
  }
  AnnouncePacket p;
  // A bare JSON null succeeds and gives a packet with every field at its default, so its
  // PacketType is empty.
  if (doc.is_null()) return p;
  if (!doc.is_object()) {
    return errors::Failf("announce packet: want a JSON object, got {}", JsonKind(doc));
  }
  // A mismatch does not stop the walk over the members; it is kept here and fails the whole packet
  // at the end.
  std::optional<errors::Error> first_error;
  auto mismatch = [&](const Json& v, const char* field, const char* type) {
    if (first_error) return;
    std::string value = JsonKind(v);
    if (v.is_number()) value = "number " + v.dump();
    first_error = errors::Error(
        fmt::format("announce packet member \"{}\": want {}, got {}", field, type, value));
  };
  auto text = [&](const Json& v, const char* field, std::string& dst) {
    // Null returns before the type check, so it is no mismatch and keeps whatever dst already
    // holds.
    if (v.is_null()) return;
    if (!v.is_string()) return mismatch(v, field, "a text");
    dst = v.get<std::string>();
  };
  auto integer = [&](const Json& v, const char* field, int64_t& dst) {
    if (v.is_null()) return;
    // The parser stores non-negative integers as unsigned, so they need a range check before the
    // cast: 9223372036854775808 is a mismatch. Negative integers take the signed path below and
    // are accepted; 1.0 is floating and is refused.
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return mismatch(v, field, "a whole number");
      }
      dst = static_cast<int64_t>(u);
      return;
    }
    if (!v.is_number_integer()) return mismatch(v, field, "a whole number");
    dst = v.get<int64_t>();
  };
  // Json is the ordered variant, so members come in document order: the first mismatch is the
  // first in the text, and of "id" and "ID" the later non-null text wins.
  for (const auto& [k, v] : doc.items()) {
    if (EqualFold(k, "pt"))
      text(v, "pt", p.PacketType);
    else if (EqualFold(k, "id"))
      text(v, "id", p.ID);
    else if (EqualFold(k, "name"))
      text(v, "name", p.Name);
    else if (EqualFold(k, "version"))
      text(v, "version", p.Version);
    else if (EqualFold(k, "port"))
      integer(v, "port", p.Port);
    else if (EqualFold(k, "orgid"))
      text(v, "orgid", p.OrgID);
    else if (EqualFold(k, "orgname"))
      text(v, "orgname", p.OrgName);
    else if (EqualFold(k, "sctime"))
      text(v, "sctime", p.SCTime);
    else if (EqualFold(k, "discoverport"))
      integer(v, "discoverport", p.DiscoverPort);
    else if (EqualFold(k, "cloudconnected")) {
      if (v.is_null()) continue;
      if (!v.is_boolean())
        mismatch(v, "cloudconnected", "true or false");
      else
        p.CloudConnected = v.get<bool>();
    } else if (EqualFold(k, "gqlversion"))
      text(v, "gqlversion", p.GQLVersion);
  }
  if (first_error) return errors::Fail(*first_error);
  return p;
}

// Prints every field, empty ones too, with texts unquoted and unescaped. The doubled braces print
// as single ones.
std::string PacketString(const AnnouncePacket& p) {
  return fmt::format(
      "{{PacketType:{} ID:{} Name:{} Version:{} Port:{} OrgID:{} OrgName:{} SCTime:{} "
      "DiscoverPort:{} CloudConnected:{} GQLVersion:{}}}",
      p.PacketType, p.ID, p.Name, p.Version, p.Port, p.OrgID, p.OrgName, p.SCTime, p.DiscoverPort,
      p.CloudConnected, p.GQLVersion);
}

// The function-local static is initialised exactly once even when threads race to the first call,
// and the returned reference stays valid until program exit.
const std::string& DiscoverPacket() {
  static const std::string packet = [] {
    std::string out = "{";
    AppendString(out, "pt");
    out.push_back(':');
    AppendString(out, kPacketTypeDiscover);
    out.push_back('}');
    // Braces 2, "pt" 4, colon 1 and "discover" 10 make 17.
    if (out.size() != 17) logging::Panicf("Failed to create json discover packet");
    return out;
  }();
  return packet;
}

// A byte comparison of the prefix, so equivalent JSON with a space or another key case is no
// request.
bool IsRequest(std::string_view data) {
  const std::string& d = DiscoverPacket();
  return data.size() >= d.size() && data.substr(0, d.size()) == d;
}

std::string LocalTimeNow() {
  auto now = timeutil::Time::Now();
  time_t secs = static_cast<time_t>(now.Unix());
  tm local{};
  // Only the zone offset in force at this instant is taken from the broken-down time; 7200 seconds
  // east gives +02:00.
  localtime_r(&secs, &local);
  return now.In(std::chrono::seconds(local.tm_gmtoff)).FormatRFC3339();
}

}  // namespace scdiscovery
