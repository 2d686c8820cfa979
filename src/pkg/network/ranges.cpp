/*
 * Turns address texts into iterators over inclusive IPv4 intervals. Each text is trimmed, split at
 * its first colon into address and port, then tried as a block and, when that fails, as a dash
 * range. Addresses are numbers in host byte order, so masking, comparing and incrementing work on
 * them directly.
 */
#include "pkg/network/ranges.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <charconv>
#include <optional>

#include "base/text/text.h"

namespace network {
namespace {

// A decimal integer: optional sign, decimal digits.
errors::Result<std::int64_t> Atoi(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return errors::Failf("strconv.Atoi: parsing {}: invalid syntax", text::Quote(s));
  }
  std::int64_t v = 0;
  // from_chars accepts a leading minus but no plus, so the plus is stepped over: "+80" is read
  // from "80". Reading s[0] is fine because the check above refused an empty text.
  const char* begin = s.data() + (s[0] == '+' ? 1 : 0);
  auto [end, ec] = std::from_chars(begin, s.data() + s.size(), v);
  // The characters are already known to be digits, so what fails here is a number too large for 64
  // bits.
  if (ec != std::errc() || end != s.data() + s.size()) {
    return errors::Failf("strconv.Atoi: parsing {}: value out of range", text::Quote(s));
  }
  return v;
}

// inet_pton wants all four decimal parts, so "10.1" or an empty text gives nullopt. ntohl makes
// the last part of the address the low byte of the result.
std::optional<std::uint32_t> ParseIPv4Value(const std::string& s) {
  in_addr a{};
  if (inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

// Keeps empty pieces: "1..2" gives "1", "" and "2", and a text without the separator gives one
// piece. Callers rely on this when they check the number of parts.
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
  // A text with a slash passes through unchanged; Block checks both of its halves.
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
  // Reached when a star is only a piece of a part, as in "10.1*.0.1".
  return errors::Failf("invalid range {}", addr);
}

errors::Result<Iterator> Block(const std::string& addr, std::int64_t port) {
  auto cidr = ToCidr(addr);
  if (!cidr) return tl::unexpected(cidr.error());
  const auto slash = cidr->find('/');
  const std::string ip = cidr->substr(0, slash);
  const std::string bits = cidr->substr(slash + 1);
  // Checked before std::stoi, which would throw on an empty or non-numeric text. A leading zero is
  // refused as well: "0" passes, "08" does not.
  const bool bits_ok = !bits.empty() && bits.size() <= 2 &&
                       bits.find_first_not_of("0123456789") == std::string::npos &&
                       !(bits.size() == 2 && bits[0] == '0');
  const int n = bits_ok ? std::stoi(bits) : -1;
  auto base = ParseIPv4Value(ip);
  if (!base || n < 0 || n > 32) {
    return errors::Failf("invalid range {}, invalid CIDR address: {}", addr, *cidr);
  }
  // A /24 gives 0xff, and a /32 gives 0, a block of one address.
  const std::uint32_t host_mask =
      n == 0 ? ~std::uint32_t{0} : static_cast<std::uint32_t>((std::uint64_t{1} << (32 - n)) - 1);
  const std::uint32_t first = *base & ~host_mask;
  return Iterator(first, first | host_mask, port);
}

errors::Result<Iterator> Dash(const std::string& addr, std::int64_t port) {
  auto parts = Split(addr, '-');
  if (parts.size() != 2) {
    return errors::Failf("invalid range {}, range was not properly formatted", addr);
  }
  // The part after the dash is a last byte, not a whole address.
  auto last = Atoi(parts[1]);
  if (!last) return errors::Failf("invalid range {}, could not parse ending ip", addr);
  auto first = ParseIPv4Value(parts[0]);
  if (!first) return errors::Failf("invalid range {}, could not parse starting ip", addr);
  if (*last < 0 || *last > 255) {
    return errors::Failf("invalid range {}, ending ip should be 0 < {{ip}} < 255", addr);
  }
  const std::int64_t d = *first & 0xff;
  // Equal ends are refused too, so a dash range holds at least two addresses.
  if (d >= *last) {
    return errors::Failf("invalid range {}, second ip must be larger than the first", addr);
  }
  return Iterator(*first, (*first & 0xffffff00u) | static_cast<std::uint32_t>(*last), port);
}

errors::Result<Iterator> ParseRange(const std::string& text) {
  const auto b = text.find_first_not_of(" \t\r\n\v\f");
  const auto e = text.find_last_not_of(" \t\r\n\v\f");
  const std::string trimmed = b == std::string::npos ? "" : text.substr(b, e - b + 1);
  std::string addr = trimmed;
  std::int64_t port = 0;
  if (auto colon = trimmed.find(':'); colon != std::string::npos) {
    if (colon < 7 || colon + 1 >= trimmed.size()) {
      return errors::Failf("invalid range {}", text::Quote(trimmed));
    }
    addr = trimmed.substr(0, colon);
    auto p = Atoi(std::string_view(trimmed).substr(colon + 1));
    if (!p) return errors::Failf("invalid range {}, {}", addr, p.error());
    port = *p;
  }
  if (auto it = Block(addr, port)) return *it;
  auto it = Dash(addr, port);
  if (!it) return errors::Failf("invalid sub range {}, {}", text::Quote(text), it.error());
  return *it;
}

}  // namespace

std::string IPv4String(std::uint32_t ip) {
  return fmt::format("{}.{}.{}.{}", ip >> 24, (ip >> 16) & 0xff, (ip >> 8) & 0xff, ip & 0xff);
}

std::string Iterator::ValueString() const { return IPv4String(next_); }

errors::Result<ParsedRanges> ParseRanges(const std::vector<std::string>& ranges) {
  ParsedRanges out;
  for (const auto& r : ranges) {
    auto it = ParseRange(r);
    if (!it) return errors::Failf("unable to parse subrange {}: {}", r, it.error());
    // The sum needs 64 bits: "*" alone adds 4294967296, one more than 32 bits can hold.
    out.Count += it->Count();
    out.Iterators.push_back(*it);
  }
  return out;
}

}  // namespace network
