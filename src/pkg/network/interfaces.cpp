/*
 * Reads the host's links and addresses from getifaddrs, filters them for LAN use and renders them
 * as text. AllInterfaces folds the list's entries into one Interface per index, while
 * InterfaceAddrs reads the list again and picks entries by link name. Interfaces joins the two
 * through ValidInterface, and the functions for local networks and log lines build on its result.
 * Each step takes a new snapshot, so an interface can change or vanish between two of them; a
 * failed address read then counts as no addresses.
 */
#include "pkg/network/interfaces.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

namespace network {
namespace {

// The 4-byte form of an IPv4 or IPv4-in-IPv6 address, else empty.
std::vector<uint8_t> To4(const std::vector<uint8_t>& ip) {
  if (ip.size() == 4) return ip;
  if (ip.size() == 16) {
    static const uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip.data(), kPrefix, 12) == 0) return {ip.begin() + 12, ip.end()};
  }
  return {};
}

// Copies the bytes in memory order, so network-order addresses keep their first octet first and
// the result outlives the list it came from.
std::vector<uint8_t> Bytes(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  return {b, b + n};
}

std::string Lower(std::string s) {
  // tolower is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Address labels of aliases read "eth0:1"; link names never hold ':'.
std::string LinkName(const char* name) {
  std::string n = name ? name : "";
  if (auto c = n.find(':'); c != std::string::npos) n.resize(c);
  return n;
}

// The list is freed as a whole through its head; its entries and the addresses they point to are
// valid only while the owning pointer lives.
struct IfAddrsDeleter {
  void operator()(ifaddrs* p) const { freeifaddrs(p); }
};
using IfAddrsPtr = std::unique_ptr<ifaddrs, IfAddrsDeleter>;

errors::Result<IfAddrsPtr> ReadIfAddrs() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return errors::Failf("route ip+net: netlinkrib: {}", std::strerror(errno));
  }
  return IfAddrsPtr(list);
}

int ReadMTU(const std::string& name) {
  // The socket only gives the ioctl a descriptor to work through; nothing is sent on it. Failing
  // to open it or to query the link gives 0.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  ifreq req{};
  // snprintf cuts a long name and still ends it with a null byte, as the kernel expects.
  std::snprintf(req.ifr_name, IFNAMSIZ, "%s", name.c_str());
  int mtu = ::ioctl(fd, SIOCGIFMTU, &req) == 0 ? req.ifr_mtu : 0;
  ::close(fd);
  return mtu;
}

}  // namespace

int IPNet::PrefixLength() const {
  int n = 0;
  bool ended = false;
  for (uint8_t b : Mask) {
    for (int i = 7; i >= 0; --i) {
      bool bit = (b >> i) & 1;
      if (bit && ended) return -1;
      if (bit)
        ++n;
      else
        ended = true;
    }
  }
  return n;
}

bool Interface::Up() const { return Flags & IFF_UP; }
bool Interface::Multicast() const { return Flags & IFF_MULTICAST; }
bool Interface::PointToPoint() const { return Flags & IFF_POINTOPOINT; }
bool Interface::Loopback() const { return Flags & IFF_LOOPBACK; }

bool IsUnspecified(const std::vector<uint8_t>& ip) {
  // Without this check an empty vector would count as unspecified, because all_of is true for an
  // empty range.
  if (ip.size() != 4 && ip.size() != 16) return false;
  auto v4 = To4(ip);
  const auto& b = v4.empty() ? ip : v4;
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

bool IsLinkLocalUnicast(const std::vector<uint8_t>& ip) {
  if (auto v4 = To4(ip); !v4.empty()) return v4[0] == 169 && v4[1] == 254;
  // fe80::/10 fixes only the top two bits of the second byte, so fe80 up to febf match.
  return ip.size() == 16 && ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80;
}

bool IsLinkLocalMulticast(const std::vector<uint8_t>& ip) {
  if (auto v4 = To4(ip); !v4.empty()) return v4[0] == 224 && v4[1] == 0 && v4[2] == 0;
  // The low four bits of the second byte are the multicast scope, 2 being link-local; the flag
  // bits above are ignored, so ff02 and ff12 both match.
  return ip.size() == 16 && ip[0] == 0xff && (ip[1] & 0x0f) == 0x02;
}

errors::Result<std::vector<Interface>> AllInterfaces() {
  auto list = ReadIfAddrs();
  if (!list) return tl::unexpected(list.error());
  // The list has an entry per address as well as per link; keying by index merges them and yields
  // index order.
  std::map<int, Interface> by_index;
  for (ifaddrs* a = list->get(); a; a = a->ifa_next) {
    std::string name = LinkName(a->ifa_name);
    unsigned index = if_nametoindex(name.c_str());
    // Index 0 means the name no longer resolves, as when the link went away after the list was
    // read.
    if (index == 0) continue;
    auto [it, fresh] = by_index.try_emplace(static_cast<int>(index));
    Interface& ifi = it->second;
    if (fresh) {
      ifi.Index = static_cast<int>(index);
      ifi.Name = name;
      ifi.MTU = ReadMTU(name);
    }
    ifi.Flags = a->ifa_flags;  // every entry carries the link's flags
    if (a->ifa_addr && a->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      // The reported length can exceed the address field, so the copy is bounded by the field's
      // size.
      auto hw = Bytes(ll->sll_addr, std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr));
      // An all-zero address (loopback) is no hardware address.
      if (std::any_of(hw.begin(), hw.end(), [](uint8_t b) { return b != 0; })) {
        ifi.HardwareAddr = std::move(hw);
      }
    }
  }
  std::vector<Interface> out;
  out.reserve(by_index.size());
  for (auto& [i, ifi] : by_index) out.push_back(std::move(ifi));
  return out;
}

errors::Result<std::vector<IPNet>> InterfaceAddrs(const Interface& ifi) {
  auto list = ReadIfAddrs();
  if (!list) return tl::unexpected(list.error());
  std::vector<IPNet> out;
  for (ifaddrs* a = list->get(); a; a = a->ifa_next) {
    // Entries may come without an address. Alias labels are reduced to the link's name, so the
    // addresses of eth0:1 count for eth0.
    if (!a->ifa_addr || LinkName(a->ifa_name) != ifi.Name) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      IPNet n{Bytes(&in->sin_addr, 4), std::vector<uint8_t>(4, 0xff)};
      // Without a netmask the all-ones mask stays, which makes the address a single host, /32.
      if (a->ifa_netmask) {
        n.Mask = Bytes(&reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr, 4);
      }
      out.push_back(std::move(n));
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      IPNet n{Bytes(&in6->sin6_addr, 16), std::vector<uint8_t>(16, 0xff)};
      // Likewise, an IPv6 address without a netmask stays a /128.
      if (a->ifa_netmask) {
        n.Mask = Bytes(&reinterpret_cast<const sockaddr_in6*>(a->ifa_netmask)->sin6_addr, 16);
      }
      out.push_back(std::move(n));
    }
  }
  return out;
}

bool ValidInterface(const Interface& ifi, const errors::Result<std::vector<IPNet>>& addrs) {
  if (!ifi.Up() || !ifi.Multicast() || ifi.PointToPoint()) return false;
  if (Lower(ifi.Name).find("(dockernat)") != std::string::npos) return false;
  if (!addrs) return false;
  return std::any_of(addrs->begin(), addrs->end(), [](const IPNet& n) {
    return !IsUnspecified(n.IP) && !IsLinkLocalUnicast(n.IP) && !IsLinkLocalMulticast(n.IP);
  });
}

errors::Result<std::vector<Interface>> Interfaces() {
  auto all = AllInterfaces();
  if (!all) return tl::unexpected(all.error());
  std::vector<Interface> out;
  for (auto& ifi : *all) {
    // The check has to finish before the move empties ifi. A failed address read drops this
    // interface alone, not the whole list.
    if (ValidInterface(ifi, InterfaceAddrs(ifi))) out.push_back(std::move(ifi));
  }
  return out;
}

std::vector<IPNet> LocalIPNetworks() {
  std::vector<IPNet> out;
  auto ifs = Interfaces();
  if (!ifs) return out;
  for (const auto& ifi : *ifs) {
    auto addrs = InterfaceAddrs(ifi);
    if (!addrs) continue;
    for (const auto& n : *addrs) {
      // The filter judged the interface, not the address, so a link-local IPv4 address beside a
      // good one is listed too.
      if (n.IsIPv4()) out.push_back(n);
    }
  }
  return out;
}

std::vector<std::string> LocalAddresses() {
  std::vector<std::string> out;
  for (const auto& n : LocalIPNetworks()) out.push_back(IPString(n.IP));
  return out;
}

bool InterfaceHasIP(const Interface& ifi, const std::vector<uint8_t>& ip) {
  // Reducing to four bytes lets both forms match the 4-byte addresses in the list; a plain IPv6
  // address ends here, before the system is read.
  auto want = To4(ip);
  if (want.empty()) return false;
  auto addrs = InterfaceAddrs(ifi);
  if (!addrs) return false;
  return std::any_of(addrs->begin(), addrs->end(),
                     [&](const IPNet& n) { return n.IsIPv4() && n.IP == want; });
}

std::string IPv4MaskString(const std::vector<uint8_t>& mask) {
  if (mask.size() != 4) return "";
  return fmt::format("{}.{}.{}.{}", mask[0], mask[1], mask[2], mask[3]);
}

std::string IPString(const std::vector<uint8_t>& ip) {
  // Mapped addresses print in dotted form, without the ::ffff: prefix.
  if (auto v4 = To4(ip); !v4.empty()) return fmt::format("{}.{}.{}.{}", v4[0], v4[1], v4[2], v4[3]);
  if (ip.size() != 16) return "?";
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
  return buf;
}

std::vector<uint8_t> ParseIPv4(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  in_addr a{};
  if (inet_pton(AF_INET, s.c_str(), &a) == 1) return Bytes(&a, 4);
  in6_addr a6{};
  // Any other IPv6 text parses here but comes back empty from To4.
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) return To4(Bytes(&a6, 16));
  return {};
}

std::string InterfaceText(const Interface& ifi, const std::vector<IPNet>& addrs) {
  std::string hw;
  for (size_t i = 0; i < ifi.HardwareAddr.size(); ++i) {
    if (i) hw.push_back(':');
    hw += fmt::format("{:02X}", ifi.HardwareAddr[i]);
  }
  // Names of up to 15 characters stay whole; longer ones are cut to 14 and padded back to 15, so
  // the column keeps its width.
  std::string name = ifi.Name.size() > 15 ? ifi.Name.substr(0, 14) : ifi.Name;
  std::string ips;
  for (const auto& n : addrs) {
    if (!n.IsIPv4()) continue;
    if (!ips.empty()) ips.push_back(',');
    int prefix = n.PrefixLength();
    std::string bits = prefix >= 0 ? std::to_string(prefix) : "";
    if (prefix < 0) {
      for (uint8_t b : n.Mask) bits += fmt::format("{:02x}", b);
    }
    ips += fmt::format("{}/{}({})", IPString(n.IP), bits, IPv4MaskString(n.Mask));
  }
  return fmt::format("{} {:<15} {}", hw, name, ips);
}

std::vector<std::string> InterfaceTexts() {
  std::vector<std::string> out;
  auto ifs = Interfaces();
  if (!ifs) return out;
  for (const auto& ifi : *ifs) {
    auto addrs = InterfaceAddrs(ifi);
    // If the addresses can't be read this time, the interface keeps its line, with the address
    // part left empty.
    out.push_back(InterfaceText(ifi, addrs ? *addrs : std::vector<IPNet>{}));
  }
  return out;
}

}  // namespace network
