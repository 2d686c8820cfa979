#include "types/site.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <charconv>

#include "pkg/log/log.h"
#include "pkg/text/text.h"

namespace types {
namespace {

// Go's strconv.Atoi: optional sign, decimal digits.
errors::Result<std::int64_t> Atoi(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return errors::Failf("strconv.Atoi: parsing {}: invalid syntax", text::Quote(s));
  }
  std::int64_t v = 0;
  const char* begin = s.data() + (s[0] == '+' ? 1 : 0);
  auto [end, ec] = std::from_chars(begin, s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) {
    return errors::Failf("strconv.Atoi: parsing {}: value out of range", text::Quote(s));
  }
  return v;
}

std::optional<std::uint32_t> ParseIPv4(const std::string& s) {
  in_addr a{};
  if (inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto pos = s.find(sep, start);
    out.emplace_back(s.substr(start, pos == std::string_view::npos ? pos : pos - start));
    if (pos == std::string_view::npos) return out;
    start = pos + 1;
  }
}

// "a.b.c.d/n", a single address, or a wildcard ("10.1.*") as a block.
errors::Result<std::string> ToCidr(const std::string& addr) {
  const bool star = addr.find('*') != std::string::npos;
  const bool slash = addr.find('/') != std::string::npos;
  if (!star && !slash) return addr + "/32";
  if (!star) return addr;
  if (slash) return errors::Failf("invalid range {}", addr);
  auto parts = Split(addr, '.');
  if (parts.size() > 4) return errors::Failf("invalid range {}", addr);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] != "*") continue;
    std::string out;
    for (std::size_t k = 0; k < 4; ++k) {
      if (k > 0) out += '.';
      out += k < i ? parts[k] : "0";
    }
    return fmt::format("{}/{}", out, 8 * i);
  }
  return errors::Failf("invalid range {}", addr);
}

errors::Result<std::int64_t> BlockCount(const std::string& addr) {
  auto cidr = ToCidr(addr);
  if (!cidr) return tl::unexpected(cidr.error());
  const auto slash = cidr->find('/');
  const std::string ip = cidr->substr(0, slash);
  const std::string bits = cidr->substr(slash + 1);
  const bool bits_ok = !bits.empty() && bits.size() <= 2 &&
                       bits.find_first_not_of("0123456789") == std::string::npos &&
                       !(bits.size() == 2 && bits[0] == '0');
  const int n = bits_ok ? std::stoi(bits) : -1;
  if (!ParseIPv4(ip) || n < 0 || n > 32) {
    return errors::Failf("invalid range {}, invalid CIDR address: {}", addr, *cidr);
  }
  return std::int64_t{1} << (32 - n);
}

errors::Result<std::int64_t> DashCount(const std::string& addr) {
  auto parts = Split(addr, '-');
  if (parts.size() != 2) {
    return errors::Failf("invalid range {}, range was not properly formatted", addr);
  }
  auto last = Atoi(parts[1]);
  if (!last) return errors::Failf("invalid range {}, could not parse ending ip", addr);
  auto first = ParseIPv4(parts[0]);
  if (!first) return errors::Failf("invalid range {}, could not parse starting ip", addr);
  if (*last < 0 || *last > 255) {
    return errors::Failf("invalid range {}, ending ip should be 0 < {{ip}} < 255", addr);
  }
  const std::int64_t d = *first & 0xff;
  if (d >= *last) {
    return errors::Failf("invalid range {}, second ip must be larger than the first", addr);
  }
  return *last - d + 1;
}

errors::Result<std::int64_t> CountRange(const std::string& text) {
  const auto b = text.find_first_not_of(" \t\r\n\v\f");
  const auto e = text.find_last_not_of(" \t\r\n\v\f");
  const std::string trimmed = b == std::string::npos ? "" : text.substr(b, e - b + 1);
  std::string addr = trimmed;
  if (auto colon = trimmed.find(':'); colon != std::string::npos) {
    if (colon < 7 || colon + 1 >= trimmed.size()) {
      return errors::Failf("invalid range {}", text::Quote(trimmed));
    }
    addr = trimmed.substr(0, colon);
    if (auto port = Atoi(std::string_view(trimmed).substr(colon + 1)); !port) {
      return errors::Failf("invalid range {}, {}", addr, port.error());
    }
  }
  if (auto n = BlockCount(addr)) return *n;
  auto n = DashCount(addr);
  if (!n) return errors::Failf("invalid sub range {}, {}", text::Quote(text), n.error());
  return *n;
}

}  // namespace

errors::Result<std::int64_t> CountRanges(const std::vector<std::string>& ranges) {
  std::int64_t total = 0;
  for (const auto& r : ranges) {
    auto n = CountRange(r);
    if (!n) return errors::Failf("unable to parse subrange {}: {}", r, n.error());
    total += *n;
  }
  return total;
}

std::int64_t IPRanges::IPCount() const {
  auto n = CountRanges(Ranges);
  if (!n) {
    logging::Warnf("could not parse ip range [{}]", fmt::join(Ranges, " "));
    return 0;
  }
  return *n;
}

Site::AddIPRangeResult Site::AddIPRange(const std::string& name,
                                        const std::vector<std::string>& ranges) {
  if (!CountRanges(ranges)) {
    logging::Infof("could not parse ip range [{}]", fmt::join(ranges, " "));
    return {"", 0, errors::Error(ErrIPRangeNotValid)};
  }
  std::string id;
  try {
    id = boost::uuids::to_string(boost::uuids::random_generator()());
  } catch (const std::exception& e) {
    return {"", 0, errors::Error(e.what())};
  }
  std::vector<types::IPRanges> list = IPRanges.value_or(std::vector<types::IPRanges>{});
  list.push_back(types::IPRanges{id, name, ranges});
  std::int64_t total = 0;
  for (const auto& r : list) total += r.IPCount();
  if (total > kMaxIPRangeCount) return {"", total, errors::Error(ErrIPRangeCountTooLarge)};
  const std::int64_t count = list.back().IPCount();
  IPRanges = std::move(list);
  return {id, count, std::nullopt};
}

void Site::DeleteIPRange(const std::string& id) {
  if (!IPRanges) return;
  for (auto it = IPRanges->begin(); it != IPRanges->end(); ++it) {
    if (it->ID == id) {
      IPRanges->erase(it);
      return;
    }
  }
}

bool Site::IsTNOS6() const {
  const std::string v = TNOSFWVersion.value_or("");
  return v.starts_with("6.") || v.starts_with("1.6");
}

}  // namespace types
