// Reads arbitrary bytes as a sequence of MessagePack values and checks the reader's contract:
// a read of another type fails without consuming anything, the conversions agree with the
// value, Skip passes over exactly what a full read takes, and what the writer makes of the
// values reads back to the same values (and the same bytes when written again).
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "msgpack/reader.h"
#include "msgpack/writer.h"

namespace {

constexpr int kMaxDepth = 256;  // the reader's own limit for Skip

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

struct Node {
  msgpack::Type type = msgpack::Type::kNil;
  bool b = false;
  bool negative = false;
  std::uint64_t u = 0;  // the magnitude's bits: a negative value as its int64 form
  std::uint64_t f = 0;  // the bits of the double
  std::string s;
  std::int8_t ext = 0;
  std::vector<Node> kids;  // array elements, or map keys and values in turn

  bool operator==(const Node&) const = default;
};

// One read on a copy of the reader: its result and the copy's position after it, which
// stays where it was when the read fails.
template <class Read>
auto Try(const msgpack::Reader& r, Read read) {
  msgpack::Reader c = r;
  auto v = read(c);
  Check(v.has_value() || c.Offset() == r.Offset());
  return std::pair{std::move(v), c.Offset()};
}

// Every typed read of the next value: failures consume nothing, and the conversions agree
// with each other.
void Probe(const msgpack::Reader& r) {
  auto [i, i_end] = Try(r, [](auto& c) { return c.ReadInt(); });
  auto [u, u_end] = Try(r, [](auto& c) { return c.ReadUint(); });
  auto [f, f_end] = Try(r, [](auto& c) { return c.ReadFloat(); });
  auto [s, s_end] = Try(r, [](auto& c) { return c.ReadStr(); });
  auto [b, b_end] = Try(r, [](auto& c) { return c.ReadBin(); });
  auto [e, e_end] = Try(r, [](auto& c) { return c.ReadExt(); });
  auto [t, t_end] = Try(r, [](auto& c) { return c.ReadTimestamp(); });
  (void)Try(r, [](auto& c) { return c.ReadArrayHeader(); });
  (void)Try(r, [](auto& c) { return c.ReadMapHeader(); });
  (void)Try(r, [](auto& c) { return c.ReadNil(); });
  (void)Try(r, [](auto& c) { return c.ReadBool(); });

  if (i && u) {
    Check(*i >= 0 && static_cast<std::uint64_t>(*i) == *u);
    Check(i_end == u_end);
  }
  if (i && f) Check(*f == static_cast<double>(*i) && f_end == i_end);
  if (u && f) Check(*f == static_cast<double>(*u));
  // Text and bytes read each other's forms.
  Check(s.has_value() == b.has_value());
  if (s && b) Check(*s == *b && s_end == b_end);
  if (t) {
    Check(e.has_value() && e->type == msgpack::kTimestampExt && e_end == t_end);
    Check(t->nsec <= 999'999'999u);
    std::string buf;
    msgpack::Writer w(buf);
    w.Timestamp(t->sec, t->nsec);
    msgpack::Reader back(buf);
    auto t2 = back.ReadTimestamp();
    Check(t2 && t2->sec == t->sec && t2->nsec == t->nsec && back.AtEnd());
  }
}

bool Decode(msgpack::Reader& r, int depth, Node& out) {
  if (depth > kMaxDepth) return false;
  auto type = r.Peek();
  if (!type) return false;
  Probe(r);
  out.type = *type;
  switch (*type) {
    case msgpack::Type::kNil:
      return r.ReadNil().has_value();
    case msgpack::Type::kBool: {
      auto v = r.ReadBool();
      if (!v) return false;
      out.b = *v;
      return true;
    }
    case msgpack::Type::kInt:
    case msgpack::Type::kUint: {
      // Both families hold the same numbers; the writer picks the family by sign.
      if (*type == msgpack::Type::kInt) {
        auto v = r.ReadInt();
        if (!v) return false;
        out.negative = *v < 0;
        out.u = static_cast<std::uint64_t>(*v);
      } else {
        auto v = r.ReadUint();
        if (!v) return false;
        out.u = *v;
      }
      out.type = msgpack::Type::kUint;
      return true;
    }
    case msgpack::Type::kFloat32:
    case msgpack::Type::kFloat64: {
      auto v = r.ReadFloat();
      if (!v) return false;
      out.f = std::bit_cast<std::uint64_t>(*v);
      return true;
    }
    case msgpack::Type::kStr:
    case msgpack::Type::kBin: {
      auto v = *type == msgpack::Type::kStr ? r.ReadStr() : r.ReadBin();
      if (!v) return false;
      out.s = std::string(*v);
      return true;
    }
    case msgpack::Type::kExt: {
      auto v = r.ReadExt();
      if (!v) return false;
      out.ext = v->type;
      out.s = std::string(v->data);
      return true;
    }
    case msgpack::Type::kArray:
    case msgpack::Type::kMap: {
      const bool map = *type == msgpack::Type::kMap;
      auto n = map ? r.ReadMapHeader() : r.ReadArrayHeader();
      if (!n) return false;
      // A header never claims more elements than bytes remain.
      Check(static_cast<std::uint64_t>(*n) * (map ? 2 : 1) <= r.Remaining());
      const std::uint64_t count = static_cast<std::uint64_t>(*n) * (map ? 2 : 1);
      out.kids.resize(count);
      for (auto& k : out.kids) {
        if (!Decode(r, depth + 1, k)) return false;
      }
      return true;
    }
  }
  return false;
}

void Encode(msgpack::Writer& w, const Node& n) {
  switch (n.type) {
    case msgpack::Type::kNil:
      w.Nil();
      break;
    case msgpack::Type::kBool:
      w.Bool(n.b);
      break;
    case msgpack::Type::kInt:
    case msgpack::Type::kUint:
      if (n.negative) {
        w.Int(static_cast<std::int64_t>(n.u));
      } else {
        w.Uint(n.u);
      }
      break;
    case msgpack::Type::kFloat32:
      w.Float32(static_cast<float>(std::bit_cast<double>(n.f)));
      break;
    case msgpack::Type::kFloat64:
      w.Float64(std::bit_cast<double>(n.f));
      break;
    case msgpack::Type::kStr:
      w.Str(n.s);
      break;
    case msgpack::Type::kBin:
      w.Bin(std::string_view(n.s));
      break;
    case msgpack::Type::kExt:
      w.Ext(n.ext, n.s);
      break;
    case msgpack::Type::kArray:
      w.ArrayHeader(static_cast<std::uint32_t>(n.kids.size()));
      for (const auto& k : n.kids) Encode(w, k);
      break;
    case msgpack::Type::kMap:
      w.MapHeader(static_cast<std::uint32_t>(n.kids.size() / 2));
      for (const auto& k : n.kids) Encode(w, k);
      break;
  }
}

// Every complete value at the front of data, and where the first one that fails begins.
std::vector<Node> DecodeAll(std::string_view data, bool check_skip, std::size_t* stopped_at) {
  std::vector<Node> out;
  msgpack::Reader r(data);
  while (!r.AtEnd()) {
    msgpack::Reader skip = r;
    const bool skipped = skip.Skip().has_value();
    Node n;
    const bool read = Decode(r, 0, n);
    if (check_skip) {
      Check(skipped == read);
      if (read) Check(skip.Offset() == r.Offset());
    }
    if (!read) break;
    out.push_back(std::move(n));
  }
  if (stopped_at) *stopped_at = r.Offset();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<Node> values = DecodeAll(input, true, nullptr);

  std::string once;
  msgpack::Writer w(once);
  for (const auto& v : values) Encode(w, v);
  std::size_t end = 0;
  const std::vector<Node> again = DecodeAll(once, true, &end);
  Check(end == once.size());
  Check(again == values);

  std::string twice;
  msgpack::Writer w2(twice);
  for (const auto& v : again) Encode(w2, v);
  Check(twice == once);
  return 0;
}
