/*
 * Replaces secrets in JSON trees, MessagePack and plain text with a fixed marker. Two tests drive
 * it: one looks at a member's name, the other at whether a text holds a private key. For JSON,
 * Walk looks for either and hands a branch under a secret name to RedactAll; for MessagePack,
 * Rewriter makes the same choice with a flag passed down while it streams from reader to output.
 * The marker itself is left alone, so redacting a value a second time reports no change.
 */
#include "systemreport/redact.h"

#include <array>
#include <cstdint>
#include <optional>

#include "base/text/text.h"
#include "msgpack/reader.h"
#include "msgpack/writer.h"

namespace systemreport {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kPreProvisioningTLS = "scServer.PreProvisioningTLS";
// Shorter texts are not taken for an encoded key: no key fits in them.
constexpr std::size_t kMinEncodedKey = 64;
// Bounds the recursion of Walk and Rewriter. Past it Walk redacts the texts of the whole branch
// without looking, and Rewriter returns an error, so neither passes on texts it has not examined.
constexpr int kMaxDepth = 64;

// Lenient base64: either alphabet, line breaks and blanks skipped, padding optional. nullopt
// for any other character.
std::optional<std::string> DecodeBase64(std::string_view text) {
  // Built once, on first use; -1 marks a character outside both alphabets.
  static const std::array<int8_t, 256> table = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    const std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i)
      t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
    t['-'] = 62;
    t['_'] = 63;
    return t;
  }();
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  bool padding = false;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    if (c == '=') {
      padding = true;
      continue;
    }
    const int8_t v = table[static_cast<uint8_t>(c)];
    // Data after a "=" is refused as well, so two padded blocks joined together do not decode.
    if (v < 0 || padding) return std::nullopt;
    // Old bits may run off the top of acc, since only the lowest ones are still read. "TWFu" gives
    // 12 bits after two characters, which emits "M" and keeps 4; the third makes 10 and emits "a",
    // the fourth makes 8 and emits "n". Fewer than 8 bits left at the end are dropped.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// The DER form of a private key: a SEQUENCE whose first element is the version INTEGER 0
// (PKCS#1, PKCS#8) or 1 (an EC key). Certificates and public keys begin with a SEQUENCE.
bool IsDERPrivateKey(std::string_view der) {
  if (der.size() < 32 || static_cast<uint8_t>(der[0]) != 0x30) return false;
  std::size_t at = 1;
  const auto len = static_cast<uint8_t>(der[at++]);
  // A set high bit means the low seven bits count the length bytes that follow. For 30 82 04 A4 02
  // 01 00, at moves from 2 to 4 and the version is read from there. The length itself is not
  // compared with the size.
  if (len & 0x80) at += len & 0x7F;
  if (at + 3 > der.size()) return false;
  return der[at] == 0x02 && der[at + 1] == 0x01 && (der[at + 2] == 0x00 || der[at + 2] == 0x01);
}

bool HoldsPrivateKeyDepth(std::string_view text, int depth) {
  if (text.find("PRIVATE KEY") != std::string_view::npos) return true;
  // Depths 0, 1 and 2 may decode, so a key under up to three layers of base64 is found. The call
  // at depth 3 only looks for the PEM words.
  if (depth > 2 || text.size() < kMinEncodedKey) return false;
  auto decoded = DecodeBase64(text);
  if (!decoded) return false;
  return IsDERPrivateKey(*decoded) || HoldsPrivateKeyDepth(*decoded, depth + 1);
}

// Every text under a secret member goes; empty texts hold nothing.
bool RedactAll(Json& v) {
  bool changed = false;
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (!s.empty() && s != kRedacted) {
      v = std::string(kRedacted);
      changed = true;
    }
  } else if (v.is_structured()) {
    // The |= runs the call for each element; a short-circuiting || would stop redacting after the
    // first change.
    for (auto& e : v) changed |= RedactAll(e);
  } else if (v.is_binary()) {
    // A byte value becomes a JSON string, even when it was empty.
    v = std::string(kRedacted);
    changed = true;
  }
  return changed;
}

bool Walk(Json& v, int depth) {
  if (depth > kMaxDepth) return RedactAll(v);
  bool changed = false;
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      // The name decides first. Below a secret name the content needs no test, as RedactAll takes
      // all texts there.
      changed |= IsSecretName(it.key()) ? RedactAll(it.value()) : Walk(it.value(), depth + 1);
    }
  } else if (v.is_array()) {
    for (auto& e : v) changed |= Walk(e, depth + 1);
  } else if (v.is_string() && HoldsPrivateKey(v.get_ref<const std::string&>())) {
    v = std::string(kRedacted);
    changed = true;
  }
  return changed;
}

// With the replace handler, invalid UTF-8 becomes the replacement character where dump would
// otherwise throw.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Parses without exceptions: malformed input gives nullopt. The ordered type keeps the members in
// their original order when Dump writes them back.
std::optional<Json> ParseJSON(std::string_view text) {
  auto j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// Copies one MessagePack value from the reader to out, redacting as it goes.
class Rewriter {
 public:
  // data_ and the reader view the same bytes, which the caller must keep alive until Run returns.
  // Their offsets match, which CopyFrom relies on.
  explicit Rewriter(std::string_view data) : data_(data), r_(data) {}

  errors::Result<std::string> Run() {
    if (auto s = Value(false, 0); !s) return tl::unexpected(s.error());
    if (!r_.AtEnd()) return errors::Fail("msgpack: bytes after the value");
    // The output is moved out, so Run works once per object.
    return std::move(out_);
  }

 private:
  // Appends the raw bytes from start up to the reader's position, so it must come after the read
  // that consumed them. Copying instead of re-encoding keeps the original encoding widths.
  void CopyFrom(std::size_t start) { out_.append(data_.substr(start, r_.Offset() - start)); }

  // On entry the reader stands at the first byte of a value. On success it stands just past that
  // value and out_ holds its full counterpart.
  errors::Status Value(bool secret, int depth) {
    if (depth > kMaxDepth) return errors::Failf("msgpack: nesting deeper than {}", kMaxDepth);
    const std::size_t start = r_.Offset();
    auto type = r_.Peek();
    if (!type) return tl::unexpected(type.error());
    switch (*type) {
      case msgpack::Type::kMap: {
        auto n = r_.ReadMapHeader();
        if (!n) return tl::unexpected(n.error());
        // The header can be copied as it is, because redaction swaps values one for one and leaves
        // the count alone.
        CopyFrom(start);
        for (uint32_t i = 0; i < *n; ++i) {
          bool secretValue = secret;
          const std::size_t keyStart = r_.Offset();
          // A string key is copied unchanged and only its name is tested; other keys go through
          // Value. A failed Peek also takes that branch, where Value meets the error and returns
          // it.
          if (auto kt = r_.Peek(); kt && *kt == msgpack::Type::kStr) {
            auto key = r_.ReadStr();
            if (!key) return tl::unexpected(key.error());
            CopyFrom(keyStart);
            // Secrecy is inherited: in {"password": {"a": "x"}} the name "a" is harmless, yet "x"
            // is redacted.
            secretValue = secretValue || IsSecretName(*key);
          } else if (auto s = Value(secret, depth + 1); !s) {
            return s;
          }
          if (auto s = Value(secretValue, depth + 1); !s) return s;
        }
        return errors::Ok();
      }
      case msgpack::Type::kArray: {
        auto n = r_.ReadArrayHeader();
        if (!n) return tl::unexpected(n.error());
        CopyFrom(start);
        for (uint32_t i = 0; i < *n; ++i) {
          if (auto s = Value(secret, depth + 1); !s) return s;
        }
        return errors::Ok();
      }
      case msgpack::Type::kStr:
      case msgpack::Type::kBin: {
        const bool isStr = *type == msgpack::Type::kStr;
        auto v = isStr ? r_.ReadStr() : r_.ReadBin();
        if (!v) return tl::unexpected(v.error());
        const bool redact = secret ? (!v->empty() && *v != kRedacted) : HoldsPrivateKey(*v);
        if (!redact) {
          CopyFrom(start);
        } else if (isStr) {
          // The marker differs in length from the original text, so it needs a header of its own.
          msgpack::Writer(out_).Str(kRedacted);
        } else {
          msgpack::Writer(out_).Bin(kRedacted);
        }
        return errors::Ok();
      }
      default:
        // The other types are copied as they are, under a secret name too.
        if (auto s = r_.Skip(); !s) return s;
        CopyFrom(start);
        return errors::Ok();
    }
  }

  std::string_view data_;
  msgpack::Reader r_;
  std::string out_;
};

}  // namespace

// A substring match that errs towards hiding: "Secretary" lowers to "secretary", which contains
// "secret".
bool IsSecretName(std::string_view name) {
  const std::string n = text::ToLower(name);
  for (std::string_view word :
       {"password", "passwd", "privatekey", "private_key", "apikey", "api_key", "secret"}) {
    if (n.find(word) != std::string::npos) return true;
  }
  return false;
}

bool HoldsPrivateKey(std::string_view text) { return HoldsPrivateKeyDepth(text, 0); }

bool RedactJSON(nlohmann::ordered_json& value) { return Walk(value, 0); }

errors::Result<std::string> RedactMessagePack(std::string_view data) {
  return Rewriter(data).Run();
}

std::optional<std::string> RedactBucketValue(std::string_view key, std::string_view value) {
  auto j = ParseJSON(value);
  if (IsSecretName(key)) {
    if (value.empty() || value == kRedacted) return std::nullopt;
    if (!j) return std::string(kRedacted);
    // A secret entry that parses keeps its shape: {"set":true,"v":"x"} becomes
    // {"set":true,"v":"REDACTED"}.
    if (!RedactAll(*j)) return std::nullopt;
    return Dump(*j);
  }
  if (!j) {
    if (!HoldsPrivateKey(value)) return std::nullopt;
    return std::string(kRedacted);
  }
  bool changed = false;
  // The bare name "key" does not match IsSecretName, so Walk would judge that member by its
  // content alone. Here it goes whatever it looks like.
  if (key == kPreProvisioningTLS && j->is_object()) {
    if (auto it = j->find("key"); it != j->end()) changed |= RedactAll(*it);
  }
  changed |= Walk(*j, 0);
  // Dump would reformat the text, so an unchanged value is reported as nullopt and not written
  // anew.
  if (!changed) return std::nullopt;
  return Dump(*j);
}

std::optional<std::string> RedactJSONDocument(std::string_view doc) {
  auto j = ParseJSON(doc);
  if (!j) {
    // Without a tree there are no member names to test, so the raw text is searched. A document
    // cut off after "Password":"x" is caught this way.
    if (text::ToLower(doc).find("password") == std::string::npos && !HoldsPrivateKey(doc))
      return std::nullopt;
    return std::string("{}");
  }
  if (!Walk(*j, 0)) return std::nullopt;
  return Dump(*j);
}

}  // namespace systemreport
