/*
 * Holds the parts of the store codecs that need no template: type names for messages, the text of
 * time columns, JSON tags, and the conversion between MessagePack and open JSON values. EncodeAny
 * and DecodeAny walk arrays and maps recursively; decoding hands the first error straight up, so
 * the target may be left partly filled.
 */
#include "eventsource/codec.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

#include "base/base64/base64.h"

namespace eventsource::detail {

std::string QualifiedName(const std::type_info& t) { return QualifiedName(t.name()); }

// Demangles the name and turns each "::" into a dot, so "types::Device" becomes "types.Device". If
// demangling fails, the mangled name is used as it is.
std::string QualifiedName(const char* mangled) {
  int status = 0;
  // The buffer from __cxa_demangle comes from malloc, hence free as the deleter.
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                           std::free);
  std::string name = status == 0 && d ? d.get() : mangled;
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name.compare(i, 2, "::") == 0) {
      out.push_back('.');
      // Skips the second colon of the pair.
      ++i;
    } else {
      out.push_back(name[i]);
    }
  }
  return out;
}

std::string TimeColumnText(const timeutil::Time& t) {
  const auto c = t.Fields();
  std::string s = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day,
                              c.hour, c.minute, c.second);
  if (c.nsec != 0) {
    // Padding to nine digits keeps the place value before trailing zeros go: 1500000 ns is
    // "001500000" and ends as ".0015". A whole second gets no fraction at all.
    std::string frac = fmt::format("{:09d}", c.nsec);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    s += "." + frac;
  }
  const int off = t.OffsetSeconds();
  // The sign is split off first so that division and remainder work on a positive number: -12600 s
  // gives 3 and 30, written "-03:30". Odd seconds of an offset are dropped.
  const int a = off < 0 ? -off : off;
  s += fmt::format("{}{:02d}:{:02d}", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
  return s;
}

void EncodeAny(msgpack::Writer& w, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      w.Nil();
      return;
    case nlohmann::json::value_t::boolean:
      w.Bool(v.get<bool>());
      return;
    case nlohmann::json::value_t::number_integer:
      w.Int(v.get<std::int64_t>());
      return;
    // Kept apart from signed integers because values above the int64 maximum would not fit there.
    case nlohmann::json::value_t::number_unsigned:
      w.Uint(v.get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      w.Float64(v.get<double>());
      return;
    case nlohmann::json::value_t::string:
      w.Str(v.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::binary: {
      const auto& b = v.get_binary();
      w.Bin(std::span<const std::uint8_t>(b.data(), b.size()));
      return;
    }
    case nlohmann::json::value_t::array:
      w.ArrayHeader(static_cast<std::uint32_t>(v.size()));
      for (const auto& e : v) EncodeAny(w, e);
      return;
    case nlohmann::json::value_t::object:
      // nlohmann's object is a std::map: keys come in byte order.
      w.MapHeader(static_cast<std::uint32_t>(v.size()));
      for (const auto& [k, e] : v.items()) {
        w.Str(k);
        EncodeAny(w, e);
      }
      return;
  }
}

errors::Status DecodeAny(msgpack::Reader& r, nlohmann::json& v, int depth) {
  // Bounds the recursion, and so the stack, on deeply nested input. The outermost value has depth
  // 0 by default, so depth 100 still decodes and 101 fails.
  if (depth > 100) return errors::Fail("msgpack: nesting too deep");
  auto t = r.Peek();
  if (!t) return tl::unexpected(t.error());
  switch (*t) {
    case msgpack::Type::kNil:
      r.TryNil();
      v = nullptr;
      return {};
    case msgpack::Type::kBool:
      v = *r.ReadBool();
      return {};
    case msgpack::Type::kInt: {
      auto i = r.ReadInt();
      if (!i) return tl::unexpected(i.error());
      v = *i;
      return {};
    }
    case msgpack::Type::kUint: {
      auto u = r.ReadUint();
      if (!u) return tl::unexpected(u.error());
      v = *u;
      return {};
    }
    // Both widths end up as a double in the JSON value.
    case msgpack::Type::kFloat32:
    case msgpack::Type::kFloat64: {
      auto f = r.ReadFloat();
      if (!f) return tl::unexpected(f.error());
      v = *f;
      return {};
    }
    case msgpack::Type::kStr: {
      auto s = r.ReadStr();
      if (!s) return tl::unexpected(s.error());
      v = std::string(*s);
      return {};
    }
    case msgpack::Type::kBin: {
      auto b = r.ReadBin();
      if (!b) return tl::unexpected(b.error());
      v = nlohmann::json::binary(std::vector<std::uint8_t>(b->begin(), b->end()));
      return {};
    }
    case msgpack::Type::kExt: {
      // A timestamp becomes RFC 3339 text, so encoding the result again writes a string. For other
      // extensions ReadExt must find the same value, which needs a failed ReadTimestamp to leave
      // the reader where it was.
      auto ts = r.ReadTimestamp();
      if (ts) {
        v = timeutil::Time::FromUnix(ts->sec, ts->nsec).FormatRFC3339Nano();
        return {};
      }
      auto e = r.ReadExt();
      if (!e) return tl::unexpected(e.error());
      // The extension type is kept as the binary subtype, in unsigned form: -2 becomes 254.
      v = nlohmann::json::binary(std::vector<std::uint8_t>(e->data.begin(), e->data.end()),
                                 static_cast<std::uint8_t>(e->type));
      return {};
    }
    case msgpack::Type::kArray: {
      auto n = r.ReadArrayHeader();
      if (!n) return tl::unexpected(n.error());
      v = nlohmann::json::array();
      for (std::uint32_t i = 0; i < *n; ++i) {
        nlohmann::json e;
        if (auto s = DecodeAny(r, e, depth + 1); !s) return s;
        v.push_back(std::move(e));
      }
      return {};
    }
    case msgpack::Type::kMap: {
      // A map read into an open value becomes a table from text to value.
      auto n = r.ReadMapHeader();
      if (!n) return tl::unexpected(n.error());
      v = nlohmann::json::object();
      for (std::uint32_t i = 0; i < *n; ++i) {
        nlohmann::json k;
        if (auto s = DecodeAny(r, k, depth + 1); !s) return s;
        // JSON keys must be text, so other keys use their JSON form: 7 becomes "7".
        std::string key = k.is_string() ? k.get<std::string>() : k.dump();
        nlohmann::json e;
        if (auto s = DecodeAny(r, e, depth + 1); !s) return s;
        // With equal keys the later entry wins, which includes a number and a string of the same
        // text.
        v[key] = std::move(e);
      }
      return {};
    }
  }
  return {};
}

errors::Error DecodeError(std::string_view what, std::string_view type) {
  return errors::Error(fmt::format("cannot decode {} into a value of type {}", what, type));
}

// Splits a tag such as "id,omitempty" into name and options; options other than omitempty are
// ignored. Only the exact tag "-" skips the member, while "-," gives it the name "-". A tag
// starting with a comma leaves the name empty.
JsonTag ParseJsonTag(std::string_view tag) {
  JsonTag t;
  if (tag == "-") {
    t.skip = true;
    return t;
  }
  auto comma = tag.find(',');
  t.name = tag.substr(0, comma);
  while (comma != std::string_view::npos) {
    tag = tag.substr(comma + 1);
    comma = tag.find(',');
    if (tag.substr(0, comma) == "omitempty") t.omitempty = true;
  }
  return t;
}

}  // namespace eventsource::detail
