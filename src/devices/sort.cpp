/*
 * Turns a sort name into a comparison of two devices and sorts lists by it. Small factories build
 * one comparison per direction, a table built on first use maps the exact names to them, and
 * SortFuncByName hands one to SortDevices. Tie-breaks differ: text, address, type, credentials and
 * version ties go by ascending ID in both directions, date and status ties follow the sort's
 * direction, and count ties keep the input order.
 */
#include "devices/sort.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <string_view>

#include "base/text/text.h"
#include "base/utils/version.h"

namespace devices {

namespace {

using types::DeviceWithModel;

// Empties last in both directions, then the direction's byte order.
bool TextLess(const std::string& a, const std::string& b, bool asc) {
  // Just one side is empty here, and the other one is less whatever asc says. Two empties fall
  // through and compare equal.
  if (a.empty() != b.empty()) return !a.empty();
  return asc ? a < b : a > b;
}

bool SerialLess(const DeviceWithModel& a, const DeviceWithModel& b, bool asc) {
  return TextLess(a.DeviceID, b.DeviceID, asc);
}

// Byte order of the ASCII-lowered texts, without making them: sorts compare each record
// many times.
int CompareFolded(std::string_view a, std::string_view b) {
  // Unsigned bytes put non-ASCII text after ASCII even where char is signed; only A to Z are
  // folded.
  auto lower = [](char c) {
    return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  };
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char ca = lower(a[i]), cb = lower(b[i]);
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Absent and empty values both become an empty view and so tie. "lobby" and "Lobby" tie as well,
// and keep ascending ID order under _DESC too.
template <class Key>
LessFunc CaseInsensitive(Key key, bool asc) {
  return [key, asc](const DeviceWithModel& a, const DeviceWithModel& b) {
    const auto& oa = key(a);
    const auto& ob = key(b);
    const std::string_view la = oa ? std::string_view(*oa) : std::string_view();
    const std::string_view lb = ob ? std::string_view(*ob) : std::string_view();
    const int c = CompareFolded(la, lb);
    if (c == 0) return SerialLess(a, b, true);
    if (la.empty() != lb.empty()) return !la.empty();  // empties last in both directions
    return asc ? c < 0 : c > 0;
  };
}

// Ties in the sort's own direction.
template <class Key>
LessFunc DateText(Key key, bool asc) {
  return [key, asc](const DeviceWithModel& a, const DeviceWithModel& b) {
    std::string ka = key(a), kb = key(b);
    // Two missing dates tie here as well, so under _DESC devices without a date come last but with
    // the highest ID first.
    if (ka == kb) return SerialLess(a, b, asc);
    return TextLess(ka, kb, asc);
  };
}

// The 16-byte form (IPv4 mapped into IPv6), empty when absent or not an address.
std::string AddressBytes(const std::optional<std::string>& ip) {
  if (!ip) return "";
  unsigned char v6[16] = {};
  if (inet_pton(AF_INET6, ip->c_str(), v6) == 1) return std::string(v6, v6 + 16);
  unsigned char v4[4] = {};
  if (inet_pton(AF_INET, ip->c_str(), v4) != 1) return "";
  std::string out(10, '\0');
  out += "\xff\xff";
  out.append(v4, v4 + 4);
  return out;
}

LessFunc Address(bool asc) {
  return [asc](const DeviceWithModel& a, const DeviceWithModel& b) {
    if (text::ToLower(a.IP.value_or("")) == text::ToLower(b.IP.value_or(""))) {
      return SerialLess(a, b, true);
    }
    // Bad addresses have empty keys, so they come first ascending and last descending. Different
    // texts with equal bytes are neither less and keep their list order.
    std::string ba = AddressBytes(a.IP), bb = AddressBytes(b.IP);
    return asc ? ba < bb : ba > bb;
  };
}

LessFunc DeviceType(bool asc) {
  return [asc](const DeviceWithModel& a, const DeviceWithModel& b) {
    // An absent manufacturer ("Tarn") never ties with an empty one, which goes last.
    if (a.Manufacturer.has_value() == b.Manufacturer.has_value() &&
        text::ToLower(a.Manufacturer.value_or("")) == text::ToLower(b.Manufacturer.value_or(""))) {
      return SerialLess(a, b, true);
    }
    // Absent makers sort among those written "Tarn"; against exactly that text neither is less, so
    // the pair keeps its list order.
    return TextLess(a.Manufacturer.value_or("Tarn"), b.Manufacturer.value_or("Tarn"), asc);
  };
}

LessFunc Credentials(bool asc) {
  return [asc](const DeviceWithModel& a, const DeviceWithModel& b) {
    auto key = [](const DeviceWithModel& d) -> std::string {
      if (!d.CredentialsStatus) return "";
      return *d.CredentialsStatus ? "t" : "f";
    };
    std::string ka = key(a), kb = key(b);
    if (ka == kb) return SerialLess(a, b, true);
    if (ka.empty() != kb.empty()) return !ka.empty();
    // Ascending puts working credentials first, then failing ones; unknown ones were placed last
    // above in both directions.
    return ka == (asc ? "t" : "f");
  };
}

LessFunc Version(bool asc) {
  return [asc](const DeviceWithModel& a, const DeviceWithModel& b) {
    if (text::ToLower(a.FirmwareVersion.value_or("")) ==
        text::ToLower(b.FirmwareVersion.value_or(""))) {
      return SerialLess(a, b, true);
    }
    // Both cannot be absent here, since that pair tied above; a lone absent version goes last in
    // both directions.
    if (!a.FirmwareVersion) return false;
    if (!b.FirmwareVersion) return true;
    return utils::CompareVersion(*a.FirmwareVersion, *b.FirmwareVersion) == (asc ? -1 : 1);
  };
}

LessFunc Status(bool asc) {
  return [asc](const DeviceWithModel& a, const DeviceWithModel& b) {
    auto sa = a.Status(), sb = b.Status();
    if (sa == sb) return SerialLess(a, b, asc);
    return asc ? sa < sb : sa > sb;
  };
}

// Has no ID tie-break, so equal counts rely on the stable sort and on input already in ID order.
// An absent list counts as 0.
LessFunc Count(bool asc) {
  return [asc](const DeviceWithModel& a, const DeviceWithModel& b) {
    auto n = [](const DeviceWithModel& d) {
      return d.InstalledApplications ? d.InstalledApplications->size() : 0;
    };
    return asc ? n(a) < n(b) : n(a) > n(b);
  };
}

// The transparent comparator lets find take a string_view without building a string.
const std::map<std::string, LessFunc, std::less<>>& Table() {
  static const auto* table = [] {
    auto* t = new std::map<std::string, LessFunc, std::less<>>;  // lives for the process
    auto pair = [t](const std::string& name, auto make) {
      (*t)[name + "_ASC"] = make(true);
      (*t)[name + "_DESC"] = make(false);
    };
    pair("serial", [](bool asc) {
      return LessFunc([asc](const DeviceWithModel& a, const DeviceWithModel& b) {
        return SerialLess(a, b, asc);
      });
    });
    auto text_family = [&](const std::string& name, auto field) {
      pair(name, [field](bool asc) {
        return CaseInsensitive(
            [field](const DeviceWithModel& d) -> const auto& { return d.*field; }, asc);
      });
    };
    // The names are crossed: "moniker" sorts by Name, while "name" sorts by SSDPFriendlyName.
    text_family("moniker", &types::Device::Name);
    text_family("name", &types::Device::SSDPFriendlyName);
    text_family("modelName", &types::Device::ModelName);
    text_family("manufacturer", &types::Device::Manufacturer);
    text_family("hostname", &types::Device::Hostname);
    pair("deviceType", DeviceType);
    pair("ip", Address);
    pair("credentialsStatus", Credentials);
    pair("firmwareVersion", Version);
    pair("warrantyDate", [](bool asc) {
      return DateText(
          [](const DeviceWithModel& d) { return d.Warranty ? d.Warranty->WarrantyDate : ""; }, asc);
    });
    // Needs records with sales-unit information attached; without it every key is empty and only
    // the ID decides.
    pair("endOfSupport", [](bool asc) {
      return DateText(
          [](const DeviceWithModel& d) {
            return d.ModelInfoBySalesUnit ? d.ModelInfoBySalesUnit->EndOfSupport.value_or("") : "";
          },
          asc);
    });
    pair("endOfLife", [](bool asc) {
      return DateText(
          [](const DeviceWithModel& d) {
            return d.ModelInfoBySalesUnit ? d.ModelInfoBySalesUnit->EndOfLife.value_or("") : "";
          },
          asc);
    });
    pair("status", Status);
    pair("duloCount", Count);
    return t;
  }();
  return *table;
}

}  // namespace

// The match is exact, without trimming or case folding. An unknown name gives an empty function,
// which SortDevices takes as leaving the order alone.
LessFunc SortFuncByName(std::string_view name) {
  const auto& t = Table();
  auto it = t.find(name);
  return it == t.end() ? LessFunc() : it->second;
}

std::vector<DeviceWithModel>& SortDevices(std::vector<DeviceWithModel>& list, const LessFunc& by) {
  // Stable merge sort: a rule that is not a strict weak order (the manufacturer-as-type rule)
  // can never run past the list's ends, and records it cannot tell apart keep their order.
  if (by) std::stable_sort(list.begin(), list.end(), by);
  return list;
}

}  // namespace devices
