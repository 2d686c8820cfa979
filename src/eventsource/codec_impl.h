// Template bodies of codec.h; included by it, not for inclusion elsewhere.
#pragma once

#include "eventsource/codec.h"

namespace eventsource {

// Writes v as a map under JSON names by walking by_json_, so fields skipped in JSON are left out
// of the bytes too. The false argument selects the stored-form rules, under which a zero time
// counts as empty.
template <class T>
void StructMeta<T>::EncodeNested(msgpack::Writer& w, const T& v) const {
  // MessagePack puts the entry count before the entries, hence this counting pass. Its condition
  // must stay the exact opposite of the skip test in the second loop, or the header would not
  // match what follows.
  std::uint32_t n = 0;
  for (auto i : by_json_) {
    const Field& f = fields_[i];
    if (!(f.omitempty && f.empty(v, false))) ++n;
  }
  w.MapHeader(n);
  for (auto i : by_json_) {
    const Field& f = fields_[i];
    if (f.omitempty && f.empty(v, false)) continue;
    w.Str(f.json_name);
    f.encode(w, v);
  }
}

// Writes the top-level form: every field under its member name with nothing omitted, so the table
// size is the entry count. Absent optionals become nil, and fields hidden from JSON are written
// too.
template <class T>
void StructMeta<T>::EncodeFields(msgpack::Writer& w, const T& v) const {
  w.MapHeader(static_cast<std::uint32_t>(by_name_.size()));
  for (auto i : by_name_) {
    w.Str(fields_[i].name);
    fields_[i].encode(w, v);
  }
}

// Passes true for the JSON rules, so an omitempty time or nested record is kept even when it is
// zero, unlike in EncodeNested.
template <class T>
nlohmann::json StructMeta<T>::ToJsonObject(const T& v) const {
  nlohmann::json j = nlohmann::json::object();
  for (const Field& f : fields_) {
    if (f.json_skip || (f.omitempty && f.empty(v, true))) continue;
    f.to_json(j[f.json_name], v);
  }
  return j;
}

// Fills v without resetting it: a field whose key is missing keeps its present value, and unknown
// keys are ignored. The first failing field ends the loop, with earlier fields already changed.
template <class T>
errors::Status StructMeta<T>::FromJsonObject(const nlohmann::json& j, T& v) const {
  if (!j.is_object()) return tl::unexpected(detail::DecodeError("object", DeclaredTypeName<T>()));
  for (const Field& f : fields_) {
    if (f.json_skip) continue;
    auto it = j.find(f.json_name);
    if (it == j.end()) continue;
    if (auto s = f.from_json(*it, v); !s) return s;
  }
  return {};
}

// Fields skipped in JSON take no part, so records that differ just in such a field compare equal.
template <class T>
bool StructMeta<T>::EqualFields(const T& a, const T& b) const {
  for (const Field& f : fields_) {
    if (!f.json_skip && !f.equal(a, b)) return false;
  }
  return true;
}

// Unlike EqualFields, this also looks at fields hidden from JSON: a record in which nothing but
// such a field is set is not empty.
template <class T>
bool StructMeta<T>::AllEmpty(const T& v) const {
  for (const Field& f : fields_) {
    if (!f.empty(v, false)) return false;
  }
  return true;
}

// Binary search that returns order.size() when name is not found. The table must be sorted by the
// key KeyOf gives for the same flag: by_json_ goes with true, by_name_ with false.
template <class T>
std::size_t StructMeta<T>::Position(const std::vector<std::uint16_t>& order, std::string_view name,
                                    bool json) const {
  auto it =
      std::lower_bound(order.begin(), order.end(), name,
                       [&](std::uint16_t i, std::string_view n) { return KeyOf(i, json) < n; });
  if (it == order.end() || KeyOf(*it, json) != name) return order.size();
  return static_cast<std::size_t>(it - order.begin());
}

template <class T>
int StructMeta<T>::Find(const std::vector<std::uint16_t>& order, std::string_view name,
                        bool json) const {
  const std::size_t pos = Position(order, name, json);
  return pos == order.size() ? -1 : order[pos];
}

// Reads a map into v. Members without an entry are not touched, unknown keys are skipped along
// with their values, and a repeated key is decoded again over the earlier value.
template <class T>
errors::Status StructMeta<T>::DecodeMap(msgpack::Reader& r, T& v, bool json) const {
  auto n = r.ReadMapHeader();
  if (!n) return tl::unexpected(n.error());
  const std::vector<std::uint16_t>& order = json ? by_json_ : by_name_;
  // Stored forms keep their keys in byte order: the key after a found one is most often the
  // next one in the table, so that is tried before the search.
  std::size_t next = 0;
  for (std::uint32_t k = 0; k < *n; ++k) {
    auto t = r.Peek();
    if (!t) return tl::unexpected(t.error());
    int idx = -1;
    if (*t == msgpack::Type::kStr) {
      auto key = r.ReadStr();
      if (!key) return tl::unexpected(key.error());
      // The bounds test comes first because next equals order.size() once the last key has
      // matched. With a table of A, Any, B, finding A sets next to 1 and Any then matches without
      // a search; if B follows instead, Position returns 2.
      const std::size_t pos = next < order.size() && KeyOf(order[next], json) == *key
                                  ? next
                                  : Position(order, *key, json);
      if (pos < order.size()) {
        idx = order[pos];
        next = pos + 1;
      }
    } else if (auto s = r.Skip(); !s) {
      return s;
    }
    if (idx < 0) {
      if (auto s = r.Skip(); !s) return s;
      continue;
    }
    if (auto s = fields_[idx].decode(r, v); !s) return s;
  }
  return {};
}

namespace detail {

// Narrows with a range check: for int8 the bounds are -128 and 127, so 300 gives "value 300
// overflows int8".
template <class T>
errors::Result<T> NarrowInt(std::int64_t v) {
  if constexpr (std::is_signed_v<T>) {
    if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        v > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
      return errors::Failf("value {} overflows {}", v, DeclaredTypeName<T>());
    }
  } else {
    // The sign is tested before the cast: -1 as a uint64 is the largest value of that type and
    // would pass the comparison for a 64-bit T.
    if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) {
      return errors::Failf("value {} overflows {}", v, DeclaredTypeName<T>());
    }
  }
  return static_cast<T>(v);
}

// Comparing as uint64 suits signed T as well, since its maximum is positive: 128 is refused for
// int8.
template <class T>
errors::Result<T> NarrowUint(std::uint64_t v) {
  if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
    return errors::Failf("value {} overflows {}", v, DeclaredTypeName<T>());
  }
  return static_cast<T>(v);
}

template <class T>
errors::Status DecodeInteger(msgpack::Reader& r, T& v) {
  if constexpr (std::is_signed_v<T>) {
    auto x = r.ReadInt();
    if (!x) return tl::unexpected(x.error());
    auto n = NarrowInt<T>(*x);
    if (!n) return tl::unexpected(n.error());
    v = *n;
  } else {
    auto x = r.ReadUint();
    if (!x) return tl::unexpected(x.error());
    auto n = NarrowUint<T>(*x);
    if (!n) return tl::unexpected(n.error());
    v = *n;
  }
  return {};
}

// The unsigned test has to come first: nlohmann also reports unsigned numbers as integers, and
// reading them as int64 would turn values above 9223372036854775807 negative. Floating-point
// numbers match neither test, so 1.0 is an error.
template <class T>
errors::Status JsonInteger(const nlohmann::json& j, T& v) {
  if (j.is_number_unsigned()) {
    auto n = NarrowUint<T>(j.get<std::uint64_t>());
    if (!n) return tl::unexpected(n.error());
    v = *n;
  } else if (j.is_number_integer()) {
    auto n = NarrowInt<T>(j.get<std::int64_t>());
    if (!n) return tl::unexpected(n.error());
    v = *n;
  } else {
    return tl::unexpected(DecodeError(j.type_name(), DeclaredTypeName<T>()));
  }
  return {};
}

template <class K>
std::string JsonKey(const K& k) {
  if constexpr (Text<K>) {
    return k;
  } else if constexpr (std::is_enum_v<K>) {
    return std::to_string(static_cast<std::underlying_type_t<K>>(k));
  } else {
    return std::to_string(k);
  }
}

// Reverses JsonKey. Enums are parsed through their underlying type. Text that is not a number, or
// exceeds 64 bits, makes the standard parsers throw, and the catch turns that into a Status.
template <class K>
errors::Status KeyFromJson(const std::string& s, K& k) {
  if constexpr (Text<K>) {
    k = K(s);
    return {};
  } else {
    using U = std::conditional_t<std::is_enum_v<K>, std::underlying_type<K>, std::type_identity<K>>;
    using I = typename U::type;
    try {
      std::size_t used = 0;
      if constexpr (std::is_signed_v<I>) {
        auto v = std::stoll(s, &used);
        // The parser stops at the first character it cannot use: for "12x" used is 2 but the size
        // is 3.
        if (used != s.size()) throw std::invalid_argument(s);
        auto n = NarrowInt<I>(v);
        if (!n) return tl::unexpected(n.error());
        k = static_cast<K>(*n);
      } else {
        // std::stoull accepts a minus sign and wraps, so "-1" would become 18446744073709551615
        // and fit a 64-bit key.
        if (!s.empty() && s[0] == '-') throw std::invalid_argument(s);
        auto v = std::stoull(s, &used);
        if (used != s.size()) throw std::invalid_argument(s);
        auto n = NarrowUint<I>(v);
        if (!n) return tl::unexpected(n.error());
        k = static_cast<K>(*n);
      }
    } catch (const std::exception&) {
      return errors::Failf("invalid map key {} for {}", s, DeclaredTypeName<K>());
    }
    return {};
  }
}

// JSON tag "name,omitempty" -> name (empty: the member's), omitempty, skip ("-").
struct JsonTag {
  // A view, so it must not outlive the text it points into; the StructMeta constructor copies it
  // into a string for json_name.
  std::string_view name;
  bool omitempty = false;
  bool skip = false;
};
JsonTag ParseJsonTag(std::string_view tag);

}  // namespace detail

// Builds the type name for error messages, recursing through containers: an optional vector of
// int64 gives "*", "[]" and "int64" joined together. Custom is tested first so that traits can set
// the name.
template <class T>
std::string DeclaredTypeName() {
  using namespace detail;
  if constexpr (Custom<T>) {
    return std::string(ValueTraits<T>::kDeclaredName);
  } else if constexpr (kIsOptional<T>) {
    return "*" + DeclaredTypeName<typename T::value_type>();
  } else if constexpr (Bytes<T>) {
    return "[]uint8";
  } else if constexpr (kIsVector<T>) {
    return "[]" + DeclaredTypeName<typename T::value_type>();
  } else if constexpr (kIsMap<T>) {
    return "map[" + DeclaredTypeName<typename T::key_type>() + "]" +
           DeclaredTypeName<typename T::mapped_type>();
  } else if constexpr (std::same_as<T, std::string>) {
    // An exact match: a type derived from std::string goes on to QualifiedName and shows under its
    // own name, unless it has custom traits.
    return "string";
  } else if constexpr (std::same_as<T, bool>) {
    return "bool";
  } else if constexpr (std::same_as<T, float>) {
    return "float32";
  } else if constexpr (std::same_as<T, double>) {
    return "float64";
  } else if constexpr (Integer<T>) {
    return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(8 * sizeof(T));
  } else if constexpr (std::same_as<T, timeutil::Time>) {
    return "time.Time";
  } else if constexpr (std::same_as<T, nlohmann::json>) {
    return "interface {}";
  } else {
    return QualifiedName(typeid(T));
  }
}

// Picks the wire form at compile time; the first matching branch wins, so custom traits take
// precedence over the built-in forms. A record reached here gets the nested form with JSON names,
// while EncodeFields is the route to the top-level form.
template <class T>
void Encode(msgpack::Writer& w, const T& v) {
  using namespace detail;
  if constexpr (Custom<T>) {
    ValueTraits<T>::Encode(w, v);
  } else if constexpr (kIsOptional<T>) {
    if (v) {
      Encode(w, *v);
    } else {
      w.Nil();
    }
  } else if constexpr (std::same_as<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_enum_v<T>) {
    Encode(w, static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (Integer<T>) {
    if constexpr (std::is_signed_v<T>) {
      w.Int(v);
    } else {
      w.Uint(v);
    }
  } else if constexpr (std::same_as<T, float>) {
    w.Float32(v);
  } else if constexpr (std::same_as<T, double>) {
    w.Float64(v);
  } else if constexpr (Text<T>) {
    w.Str(v);
  } else if constexpr (Bytes<T>) {
    w.Bin(std::span<const std::uint8_t>(v));
  } else if constexpr (std::same_as<T, timeutil::Time>) {
    // Stores the instant without its zone offset, so a time written at +01:00 comes back in UTC.
    w.Timestamp(v.Unix(), static_cast<std::uint32_t>(v.Nanosecond()));
  } else if constexpr (kIsVector<T>) {
    w.ArrayHeader(static_cast<std::uint32_t>(v.size()));
    for (const auto& e : v) Encode(w, e);
  } else if constexpr (kIsMap<T>) {
    // std::map iterates in key order: byte order for text keys.
    w.MapHeader(static_cast<std::uint32_t>(v.size()));
    for (const auto& [k, e] : v) {
      Encode(w, k);
      Encode(w, e);
    }
  } else if constexpr (std::same_as<T, nlohmann::json>) {
    EncodeAny(w, v);
  } else if constexpr (Record<T>) {
    StructMeta<T>::Get().EncodeNested(w, v);
  } else {
    // The condition depends on T, so the assertion fires when a type without a branch is used, not
    // when the template is parsed.
    static_assert(sizeof(T) == 0, "the entity store does not know this value type");
  }
}

// Reads what Encode writes. Apart from custom types, which handle nil themselves, nil empties an
// optional and sets any other type to its zero value. After an error v may be partly filled.
template <class T>
errors::Status Decode(msgpack::Reader& r, T& v) {
  using namespace detail;
  if constexpr (Custom<T>) {
    return ValueTraits<T>::Decode(r, v);
  } else if constexpr (kIsOptional<T>) {
    if (r.TryNil()) {
      v.reset();
      return {};
    }
    if (!v) v.emplace();
    return Decode(r, *v);
  } else {
    if (r.TryNil()) {
      v = T{};
      return {};
    }
    if constexpr (std::same_as<T, bool>) {
      auto b = r.ReadBool();
      if (!b) return tl::unexpected(b.error());
      v = *b;
      return {};
    } else if constexpr (std::is_enum_v<T>) {
      std::underlying_type_t<T> u{};
      if (auto s = DecodeInteger(r, u); !s) return s;
      v = static_cast<T>(u);
      return {};
    } else if constexpr (Integer<T>) {
      return DecodeInteger(r, v);
    } else if constexpr (std::is_floating_point_v<T>) {
      auto f = r.ReadFloat();
      if (!f) return tl::unexpected(f.error());
      v = static_cast<T>(*f);
      return {};
    } else if constexpr (Text<T>) {
      auto s = r.ReadStr();
      if (!s) return tl::unexpected(s.error());
      // Calling assign also works for types derived from std::string, whose own assignment
      // operators hide those of the base.
      v = T{};
      v.assign(s->data(), s->size());
      return {};
    } else if constexpr (Bytes<T>) {
      // Bytes may also arrive as an array of integers; each passes through DecodeInteger, so 256
      // fails as an overflow of uint8.
      auto t = r.Peek();
      if (t && *t == msgpack::Type::kArray) {
        auto n = r.ReadArrayHeader();
        if (!n) return tl::unexpected(n.error());
        v.resize(*n);
        for (auto& b : v) {
          if (auto s = DecodeInteger(r, b); !s) return s;
        }
        return {};
      }
      auto b = r.ReadBin();
      if (!b) return tl::unexpected(b.error());
      // From bytes, not chars: one copy instead of a conversion per byte.
      const auto* first = reinterpret_cast<const std::uint8_t*>(b->data());
      v.assign(first, first + b->size());
      return {};
    } else if constexpr (std::same_as<T, timeutil::Time>) {
      auto t = r.Peek();
      if (t && *t == msgpack::Type::kStr) {
        auto parsed = timeutil::Time::ParseRFC3339(*r.ReadStr());
        if (!parsed) return tl::unexpected(parsed.error());
        v = *parsed;
        return {};
      }
      auto ts = r.ReadTimestamp();
      if (!ts) return tl::unexpected(ts.error());
      v = timeutil::Time::FromUnix(ts->sec, ts->nsec);
      return {};
    } else if constexpr (kIsVector<T>) {
      auto n = r.ReadArrayHeader();
      if (!n) return tl::unexpected(n.error());
      v.clear();
      v.resize(*n);
      for (auto& e : v) {
        if (auto s = Decode(r, e); !s) return s;
      }
      return {};
    } else if constexpr (kIsMap<T>) {
      auto n = r.ReadMapHeader();
      if (!n) return tl::unexpected(n.error());
      v.clear();
      for (std::uint32_t i = 0; i < *n; ++i) {
        typename T::key_type k{};
        if (auto s = Decode(r, k); !s) return s;
        typename T::mapped_type e{};
        if (auto s = Decode(r, e); !s) return s;
        // For a repeated key the last entry wins.
        v.insert_or_assign(std::move(k), std::move(e));
      }
      return {};
    } else if constexpr (std::same_as<T, nlohmann::json>) {
      return DecodeAny(r, v);
    } else if constexpr (Record<T>) {
      // The reset gives members missing from the map their defaults instead of old values.
      // Omitempty depends on it: a count of 0 is not in the bytes and must read back as 0.
      v = T{};
      return StructMeta<T>::Get().DecodeNested(r, v);
    } else {
      static_assert(sizeof(T) == 0, "the entity store does not know this value type");
    }
  }
}

// Makes the same compile-time choice as Encode, but times become text that keeps the offset, and
// map keys become strings through JsonKey.
template <class T>
nlohmann::json ToJson(const T& v) {
  using namespace detail;
  if constexpr (Custom<T>) {
    return ValueTraits<T>::ToJson(v);
  } else if constexpr (kIsOptional<T>) {
    return v ? ToJson(*v) : nlohmann::json(nullptr);
  } else if constexpr (std::same_as<T, bool> || Integer<T> || std::is_floating_point_v<T>) {
    return nlohmann::json(v);
  } else if constexpr (std::is_enum_v<T>) {
    return nlohmann::json(static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (Text<T>) {
    return nlohmann::json(static_cast<const std::string&>(v));
  } else if constexpr (Bytes<T>) {
    // Given a byte vector, nlohmann would build an array of numbers. As base64, the bytes ff 00
    // become "/wA=".
    return nlohmann::json(
        base64::Encode(std::string_view(reinterpret_cast<const char*>(v.data()), v.size())));
  } else if constexpr (std::same_as<T, timeutil::Time>) {
    return nlohmann::json(v.FormatRFC3339Nano());
  } else if constexpr (kIsVector<T>) {
    nlohmann::json a = nlohmann::json::array();
    for (const auto& e : v) a.push_back(ToJson(e));
    return a;
  } else if constexpr (kIsMap<T>) {
    nlohmann::json o = nlohmann::json::object();
    for (const auto& [k, e] : v) o[JsonKey(k)] = ToJson(e);
    return o;
  } else if constexpr (std::same_as<T, nlohmann::json>) {
    return v;
  } else if constexpr (Record<T>) {
    return StructMeta<T>::Get().ToJsonObject(v);
  } else {
    static_assert(sizeof(T) == 0, "the entity store does not know this value type");
  }
}

// Reads JSON over v. Unlike Decode, it does not reset records, so members without a key keep their
// values and the result can depend on what v held before.
template <class T>
errors::Status FromJson(const nlohmann::json& j, T& v) {
  using namespace detail;
  if constexpr (Custom<T>) {
    return ValueTraits<T>::FromJson(j, v);
  } else if constexpr (kIsOptional<T>) {
    if (j.is_null()) {
      v.reset();
      return {};
    }
    if (!v) v.emplace();
    return FromJson(j, *v);
  } else {
    if (j.is_null()) {
      // As encoding/json: null leaves a plain value as it is.
      return {};
    }
    if constexpr (std::same_as<T, bool>) {
      if (!j.is_boolean()) return tl::unexpected(DecodeError(j.type_name(), "bool"));
      v = j.get<bool>();
      return {};
    } else if constexpr (std::is_enum_v<T>) {
      std::underlying_type_t<T> u{};
      if (auto s = JsonInteger(j, u); !s) return s;
      v = static_cast<T>(u);
      return {};
    } else if constexpr (Integer<T>) {
      return JsonInteger(j, v);
    } else if constexpr (std::is_floating_point_v<T>) {
      // is_number covers integers too, so 3 is accepted for a double, while JsonInteger refuses
      // 3.0 for an integer.
      if (!j.is_number()) return tl::unexpected(DecodeError(j.type_name(), DeclaredTypeName<T>()));
      v = j.get<T>();
      return {};
    } else if constexpr (Text<T>) {
      if (!j.is_string()) return tl::unexpected(DecodeError(j.type_name(), DeclaredTypeName<T>()));
      v = T{};
      v.assign(j.get_ref<const std::string&>());
      return {};
    } else if constexpr (Bytes<T>) {
      if (!j.is_string()) return tl::unexpected(DecodeError(j.type_name(), "[]uint8"));
      auto b = base64::Decode(j.get_ref<const std::string&>());
      if (!b) return tl::unexpected(b.error());
      v.assign(b->begin(), b->end());
      return {};
    } else if constexpr (std::same_as<T, timeutil::Time>) {
      if (!j.is_string()) return tl::unexpected(DecodeError(j.type_name(), "time.Time"));
      auto t = timeutil::Time::ParseRFC3339(j.get_ref<const std::string&>());
      if (!t) return tl::unexpected(t.error());
      v = *t;
      return {};
    } else if constexpr (kIsVector<T>) {
      if (!j.is_array()) return tl::unexpected(DecodeError(j.type_name(), DeclaredTypeName<T>()));
      // Without the clear, null elements would let old data through: [1,null] read into {5,6}
      // gives {1,0}, because both slots start at zero and null changes nothing.
      v.clear();
      v.resize(j.size());
      for (std::size_t i = 0; i < j.size(); ++i) {
        if (auto s = FromJson(j[i], v[i]); !s) return s;
      }
      return {};
    } else if constexpr (kIsMap<T>) {
      if (!j.is_object()) return tl::unexpected(DecodeError(j.type_name(), DeclaredTypeName<T>()));
      v.clear();
      for (const auto& [k, e] : j.items()) {
        typename T::key_type key{};
        if (auto s = KeyFromJson(k, key); !s) return s;
        typename T::mapped_type val{};
        if (auto s = FromJson(e, val); !s) return s;
        v.insert_or_assign(std::move(key), std::move(val));
      }
      return {};
    } else if constexpr (std::same_as<T, nlohmann::json>) {
      v = j;
      return {};
    } else if constexpr (Record<T>) {
      return StructMeta<T>::Get().FromJsonObject(j, v);
    } else {
      static_assert(sizeof(T) == 0, "the entity store does not know this value type");
    }
  }
}

// Follows the JSON form, not the stored bytes: time offsets count and fields hidden from JSON do
// not. Floating-point values use ==, so NaN differs even from itself.
template <class T>
bool Equal(const T& a, const T& b) {
  using namespace detail;
  if constexpr (Custom<T>) {
    return a == b;
  } else if constexpr (kIsOptional<T>) {
    if (a.has_value() != b.has_value()) return false;
    // Presence already matches here, so an empty a means that b is empty too and neither is
    // dereferenced.
    return !a || Equal(*a, *b);
  } else if constexpr (std::same_as<T, timeutil::Time>) {
    return a == b && a.OffsetSeconds() == b.OffsetSeconds();
  } else if constexpr (kIsVector<T> && !Bytes<T>) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!Equal(a[i], b[i])) return false;
    }
    return true;
  } else if constexpr (kIsMap<T>) {
    if (a.size() != b.size()) return false;
    // Equal maps hold their keys in the same order, so walking both in step is enough. The size
    // test keeps ib within b.
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (!(ia->first == ib->first) || !Equal(ia->second, ib->second)) return false;
    }
    return true;
  } else if constexpr (Record<T>) {
    return StructMeta<T>::Get().EqualFields(a, b);
  } else {
    return a == b;
  }
}

// Decides what omitempty drops. The flag matters for times and records: by JSON rules they are
// never empty, while in the stored form a zero time or a record of empty fields is.
template <class T>
bool IsEmpty(const T& v, bool json_rules) {
  using namespace detail;
  if constexpr (Custom<T>) {
    return ValueTraits<T>::IsEmpty(v);
  } else if constexpr (kIsOptional<T>) {
    // Presence is what counts: an optional holding 0 is not empty.
    return !v.has_value();
  } else if constexpr (std::same_as<T, bool>) {
    return !v;
  } else if constexpr (std::is_enum_v<T>) {
    return static_cast<std::underlying_type_t<T>>(v) == 0;
  } else if constexpr (Integer<T> || std::is_floating_point_v<T>) {
    return v == 0;
  } else if constexpr (Text<T> || kIsVector<T> || kIsMap<T>) {
    return v.empty();
  } else if constexpr (std::same_as<T, timeutil::Time>) {
    return !json_rules && v.IsZero();
  } else if constexpr (std::same_as<T, nlohmann::json>) {
    return v.is_null();
  } else if constexpr (Record<T>) {
    return !json_rules && StructMeta<T>::Get().AllEmpty(v);
  } else {
    static_assert(sizeof(T) == 0, "the entity store does not know this value type");
  }
}

// Works on the held type, so an optional string is TEXT just like a plain one. nullptr means the
// type has no column, as with lists, maps and unsigned integers.
template <class T>
constexpr const char* SqlTypeOf() {
  using namespace detail;
  using H = typename Held<T>::type;
  if constexpr (Custom<H>) {
    return ValueTraits<H>::kSqlType;
  } else if constexpr (Text<H>) {
    return "TEXT";
  } else if constexpr (std::same_as<H, bool> || std::same_as<H, timeutil::Time>) {
    return "INTEGER";
  } else if constexpr (std::is_enum_v<H>) {
    return "INTEGER";
  } else if constexpr (Integer<H>) {
    return std::is_signed_v<H> ? "INTEGER" : nullptr;
  } else if constexpr (std::is_floating_point_v<H>) {
    return "REAL";
  } else {
    return nullptr;
  }
}

// Must stay in step with SqlTypeOf: types without a column yield monostate. An optional is not
// unwrapped here and would also end up there, so pass the value it holds.
template <class T>
ColumnValue ColumnOf(const T& v) {
  using namespace detail;
  if constexpr (Custom<T>) {
    // Thanks to if constexpr, traits with a null kSqlType need not define Column.
    if constexpr (ValueTraits<T>::kSqlType != nullptr) {
      return ValueTraits<T>::Column(v);
    } else {
      return std::monostate{};
    }
  } else if constexpr (Text<T>) {
    return std::string(v);
  } else if constexpr (std::same_as<T, bool>) {
    return std::int64_t{v ? 1 : 0};
  } else if constexpr (std::same_as<T, timeutil::Time>) {
    return TimeColumnText(v);
  } else if constexpr (std::is_enum_v<T>) {
    return static_cast<std::int64_t>(static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (Integer<T> && std::is_signed_v<T>) {
    return static_cast<std::int64_t>(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<double>(v);
  } else {
    return std::monostate{};
  }
}

// Builds the tables the other methods run on. fields_ keeps declaration order, while by_name_ and
// by_json_ hold indexes into it, so fields_ must not be reordered once they are filled.
template <class T>
StructMeta<T>::StructMeta() {
  constexpr auto tags = FieldTagsOf<T>();
  using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
  if constexpr (std::is_aggregate_v<T>) {
    // A member left out of BOOST_DESCRIBE_STRUCT would silently never be stored.
    static_assert(boost::pfr::tuple_size_v<T> == boost::mp11::mp_size<Members>::value,
                  "BOOST_DESCRIBE_STRUCT must list every member of a record");
  }
  boost::mp11::mp_for_each<Members>([&](auto d) {
    using D = decltype(d);
    using M = std::remove_cvref_t<decltype(std::declval<T&>().*D::pointer)>;
    Field f;
    f.name = D::name;
    std::string_view json_tag;
    for (const FieldTag& t : tags) {
      if (t.field == f.name) {
        f.eventdb = t.eventdb;
        json_tag = t.json;
      }
    }
    auto jt = detail::ParseJsonTag(json_tag);
    f.json_name = std::string(jt.name.empty() ? f.name : jt.name);
    f.omitempty = jt.omitempty;
    f.json_skip = jt.skip;
    // These callbacks capture nothing: the member pointer is part of type D, so one Field type can
    // serve members of different types.
    f.encode = [](msgpack::Writer& w, const T& v) { Encode<M>(w, v.*D::pointer); };
    f.decode = [](msgpack::Reader& r, T& v) { return Decode<M>(r, v.*D::pointer); };
    f.empty = [](const T& v, bool json_rules) { return IsEmpty<M>(v.*D::pointer, json_rules); };
    f.to_json = [](nlohmann::json& j, const T& v) { j = ToJson<M>(v.*D::pointer); };
    f.from_json = [](const nlohmann::json& j, T& v) { return FromJson<M>(j, v.*D::pointer); };
    f.equal = [](const T& a, const T& b) { return Equal<M>(a.*D::pointer, b.*D::pointer); };
    fields_.push_back(std::move(f));
  });
  // Tags that name no member are collected here rather than reported.
  for (const FieldTag& t : tags) {
    bool found = false;
    for (const Field& f : fields_) found = found || f.name == t.field;
    if (!found) unknown_tags_.push_back(t.field);
  }
  for (std::uint16_t i = 0; i < fields_.size(); ++i) {
    by_name_.push_back(i);
    // Leaving skipped fields out hides them from EncodeNested and makes DecodeMap treat their JSON
    // keys as unknown.
    if (!fields_[i].json_skip) by_json_.push_back(i);
  }
  // Both sorts serve two needs: the binary search in Position, and a fixed key order in the
  // output, so that equal values give equal bytes. The order is bytewise with capitals first, as
  // in Note, count, name.
  std::sort(by_name_.begin(), by_name_.end(),
            [&](auto a, auto b) { return fields_[a].name < fields_[b].name; });
  std::sort(by_json_.begin(), by_json_.end(),
            [&](auto a, auto b) { return fields_[a].json_name < fields_[b].json_name; });
}

}  // namespace eventsource
