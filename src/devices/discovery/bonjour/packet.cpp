/*
 * Builds the fixed PTR queries and reads the answers to them. ParsePacket walks a datagram front
 * to back through Reader: header, optional question, the PTR answer, then the additional records,
 * carrying one position from part to part. Reader's At and U16 do not check bounds, so a check
 * that covers the same bytes must come first. HitFromPacket then decides whether the gathered
 * fields make a hit and which address it carries.
 */
#include "devices/discovery/bonjour/packet.h"

#include <fmt/format.h>
#include <re2/re2.h>

namespace bonjour {
namespace {

// A 12-byte header with a question count of 1, the three length-prefixed labels, a zero end byte,
// then type 12 (PTR) and class 1 (IN). For _zemra-https that is 12 + 13 + 5 + 6 + 1 + 4 = 41
// bytes.
std::vector<std::uint8_t> MakeQuery(std::string_view service) {
  std::vector<std::uint8_t> q = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  for (std::string_view label : {service, std::string_view("_tcp"), std::string_view("local")}) {
    q.push_back(static_cast<std::uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
  }
  q.insert(q.end(), {0, 0x00, 0x0C, 0x00, 0x01});
  return q;
}

// A substring test, because Name joins labels without dots: _tarn-nvr, _tcp, local arrives as
// _tarn-nvr_tcplocal.
bool ValidService(const std::string& s) {
  for (const char* t : {"tarn-video", "tarn-nvr", "zemra-http", "zemra-https"}) {
    if (s.find(t) != std::string::npos) return true;
  }
  return false;
}

// A bounds-checked reader over one datagram.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> d) : d_(d) {}
  size_t size() const { return d_.size(); }
  // Compares by subtraction once pos is known to be inside, so a large pos or n cannot wrap round
  // as pos + n could.
  bool Has(size_t pos, size_t n) const { return pos <= d_.size() && n <= d_.size() - pos; }
  std::uint8_t At(size_t pos) const { return d_[pos]; }
  std::uint16_t U16(size_t pos) const {
    return static_cast<std::uint16_t>((d_[pos] << 8) | d_[pos + 1]);
  }

  // A name at pos: labels concatenated, a 0xC0 pointer ends it unread. Sets *next.
  std::optional<std::string> Name(size_t pos, size_t* next) const {
    std::string out;
    while (true) {
      if (!Has(pos, 1)) return std::nullopt;
      const std::uint8_t b = d_[pos];
      if (b == 0x00) {
        *next = pos + 1;
        return out;
      }
      if (b == 0xC0) {
        *next = pos + 2;
        return out;
      }
      if (!Has(pos + 1, b)) return std::nullopt;
      for (size_t i = 0; i < b; ++i) {
        const std::uint8_t c = d_[pos + 1 + i];
        // Cuts the text but not the walk: pos still moves past the whole label.
        if (c == 0xC0) break;
        out.push_back(static_cast<char>(c));
      }
      pos += 1 + b;
    }
  }

 private:
  std::span<const std::uint8_t> d_;
};

}  // namespace

const std::vector<Query>& Queries() {
  static const std::vector<Query> q = {
      {"tarnHTTPSRequestPacket", MakeQuery("_zemra-https")},
      {"tarnHTTPRequestPacket", MakeQuery("_zemra-http")},
      {"tarnVideoRequestPacket", MakeQuery("_tarn-video")},
      {"tarnNvrRequestPacket", MakeQuery("_tarn-nvr")},
  };
  return q;
}

std::optional<Packet> ParsePacket(std::span<const std::uint8_t> data, std::string_view sender) {
  Reader r(data);
  // Also lets the fixed header offsets below be read without further checks.
  if (r.size() < 50) return std::nullopt;
  if (r.At(0) != 0 || r.At(1) != 0 || r.At(2) != 0x84 || r.At(3) != 0x00) return std::nullopt;
  const std::uint16_t qd = r.U16(4), an = r.U16(6), ar = r.U16(10);
  if (qd > 1 || an != 1 || r.At(8) != 0 || r.At(9) != 0 || ar < 1 || ar > 20) return std::nullopt;

  Packet p;
  size_t pos = 12;
  if (qd == 1) {
    size_t after = 0;
    auto name = r.Name(pos, &after);
    if (!name || !r.Has(after, 2) || r.U16(after) != 0x000C) return std::nullopt;
    if (!name->empty()) {
      if (!ValidService(*name)) return std::nullopt;
      p.service = *name;
    }
    // Skips the question's type and class; a position past the end fails in the next Name.
    pos = after + 4;
  }

  // The one answer: a PTR record whose data starts with the instance label.
  size_t after = 0;
  auto owner = r.Name(pos, &after);
  if (!owner) return std::nullopt;
  if (!owner->empty()) {
    if (!ValidService(*owner)) return std::nullopt;
    p.service = *owner;
  }
  if (!r.Has(after, 10) || r.U16(after) != 0x000C) return std::nullopt;
  // Counted from the type field: type 2, class 2, TTL 4, length 2, so the length sits at +8 and
  // the data at +10.
  const size_t rdlen = r.U16(after + 8);
  const size_t rdata = after + 10;
  if (!r.Has(rdata, 1)) return std::nullopt;
  const size_t label = r.At(rdata);
  if (!r.Has(rdata + 1, label)) return std::nullopt;
  p.name.assign(reinterpret_cast<const char*>(data.data()) + rdata + 1, label);
  pos = rdata + rdlen;

  for (std::uint16_t i = 0; i < ar; ++i) {
    auto n = r.Name(pos, &after);
    if (!n) return std::nullopt;
    // Stands in for an empty instance label; the first non-empty owner name wins.
    if (!n->empty() && p.name.empty()) p.name = *n;
    if (!r.Has(after, 2)) return std::nullopt;
    const size_t type_at = after;
    const std::uint16_t type = r.U16(type_at);
    if (type == 33 || type == 16 || type == 28) {
      if (!r.Has(type_at, 10)) return std::nullopt;
      const size_t len = r.U16(type_at + 8);
      const size_t start = type_at + 10;
      if (!r.Has(start, len)) return std::nullopt;
      if (type == 33) {
        // The port follows priority and weight, at +14; the record's own length may be too short
        // to cover it.
        if (!r.Has(type_at, 16)) return std::nullopt;
        const int port = r.U16(type_at + 14);
        if (p.service.find("zemra-https") != std::string::npos) {
          p.httpsPort = port;
        } else {
          p.httpPort = port;
        }
        pos = start + len;
      } else if (type == 16) {
        const size_t end = start + len;
        size_t at = start;
        bool found = false;
        std::string mac;
        while (at < end) {
          const size_t n_len = r.At(at);
          if (!r.Has(at + 1, n_len)) return std::nullopt;
          std::string s(reinterpret_cast<const char*>(data.data()) + at + 1, n_len);
          at += 1 + n_len;
          if (s.find("sn=") != std::string::npos) {
            mac = s.substr(3);
            found = true;
            break;
          }
          if (s.find("macaddress=") != std::string::npos) {
            mac = s.substr(11);
            found = true;
            break;
          }
        }
        // The last TXT record read decides: one without a serial clears an earlier find.
        p.mac = found ? mac : "";
        // After a match the walk stopped early, so the next record is found from this record's
        // length.
        pos = found ? end : at;
      } else {
        pos = start + len;
      }
    } else if (type == 1) {
      if (!r.Has(type_at, 14)) return std::nullopt;
      p.addresses.push_back(fmt::format("{}.{}.{}.{}", r.At(type_at + 10), r.At(type_at + 11),
                                        r.At(type_at + 12), r.At(type_at + 13)));
      pos = type_at + 14;
    } else {
      break;  // a record we do not read: keep what was gathered
    }
  }
  p.source = std::string(sender.substr(0, sender.find(':')));
  return p;
}

std::string FriendlyNameToModelName(const std::string& name) {
  // The greedy group runs to the last separator, so an earlier one stays in the model name.
  static const RE2 kPattern("^(TARN .+) - [A-F0-9]{12}$");
  std::string model;
  if (RE2::FullMatch(name, kPattern, &model)) return model;
  return "";
}

std::optional<common::DiscoveredDevice> HitFromPacket(const Packet& p) {
  if (p.name.empty()) {
    bool listed = false;
    for (const auto& a : p.addresses) listed = listed || a == p.source;
    if (!listed) return std::nullopt;
  }
  std::string ip;
  auto consider = [&](const std::string& a) {
    if (a.rfind("169.254.", 0) != 0) ip = a;
  };
  consider(p.source);
  for (const auto& a : p.addresses) consider(a);
  return common::DiscoveredDevice{
      p.mac, ip, p.httpPort, p.httpsPort, "Bonjour", "TARN", FriendlyNameToModelName(p.name)};
}

}  // namespace bonjour
