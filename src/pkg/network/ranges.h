// Address ranges that users give for device scans: parsing, counting and iterating.
//
// A range text is a block ("10.0.0.1", "192.168.1.0/24", "10.1.*") or a dash range on the last
// byte ("192.168.1.10-20"), each with an optional ":port". Overlapping texts are not merged:
// they are counted and iterated once per text. Stateless functions; an Iterator is a plain
// value owned by one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"

namespace network {

// The addresses of one range in increasing order, with the range's port (0 when none):
//   for (; !it.Done(); it.Next()) use(it.Value(), it.Port());
class Iterator {
 public:
  Iterator(std::uint32_t first, std::uint32_t last, std::int64_t port)
      : first_(first), last_(last), next_(first), port_(port), done_(first > last) {}

  std::uint32_t Value() const { return next_; }  // host byte order
  std::string ValueString() const;               // dotted text
  // Not limited to 0..65535 by the syntax: a range may name a port no device can answer on.
  std::int64_t Port() const { return port_; }
  bool Done() const { return done_; }
  void Next() {
    if (done_) return;
    if (next_ == last_) {
      done_ = true;
    } else {
      ++next_;
    }
  }
  // How many addresses the range holds (both ends counted).
  std::int64_t Count() const { return std::int64_t{last_} - first_ + 1; }

 private:
  std::uint32_t first_;
  std::uint32_t last_;
  std::uint32_t next_;
  std::int64_t port_;
  bool done_;
};

struct ParsedRanges {
  std::vector<Iterator> Iterators;  // one per text, in order
  std::int64_t Count = 0;           // addresses over all texts
};

// Fails at the first text that does not parse: "unable to parse subrange <text>: <cause>".
errors::Result<ParsedRanges> ParseRanges(const std::vector<std::string>& ranges);

// Dotted text of an address in host byte order.
std::string IPv4String(std::uint32_t ip);

}  // namespace network
