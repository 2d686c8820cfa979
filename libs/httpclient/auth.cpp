/*
 * Reads the parameters of an HTTP authentication challenge and builds the Basic or Digest
 * credentials that answer it. For Digest, the parsed parameters supply the realm, nonce and
 * offered qop; a qop is chosen, a client nonce and count text are made, the response hash is
 * computed over them, and the directives are joined into one header value. The functions share no
 * changing state, so what ties the steps together is that the hashed values match those sent.
 */
#include "httpclient/auth.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/base64/base64.h"
#include "base/text/text.h"
#include "fmt/format.h"

namespace http::client {
namespace {

const errors::Error& Malformed() {
  static const errors::Error e("digest header malformed");
  return e;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsTokenChar(char c) {
  if (static_cast<unsigned char>(c) <= 32 || static_cast<unsigned char>(c) >= 127) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

std::string Quoted(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string BasicAuthorization(std::string_view username, std::string_view password) {
  return "Basic " + base64::Encode(std::string(username) + ":" + std::string(password));
}

// Expects the text after the scheme name: with "Digest realm=..." the first token has no '=' while
// the map is still empty, which is malformed. Keys keep their case, and a repeated key keeps its
// last value.
errors::Result<std::map<std::string, std::string>> ParseAuthParams(std::string_view s) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  const size_t n = s.size();
  auto skip_ws = [&] {
    while (i < n && IsSpace(s[i])) ++i;
  };
  for (;;) {
    skip_ws();
    while (i < n && (s[i] == ',' || IsSpace(s[i]))) ++i;
    if (i >= n) break;
    size_t key_start = i;
    while (i < n && IsTokenChar(s[i])) ++i;
    if (i == key_start) return tl::unexpected(Malformed());
    std::string key(s.substr(key_start, i - key_start));
    size_t after_key = i;
    skip_ws();
    if (i >= n || s[i] != '=') {
      // "..., Basic realm=..." : a challenge of another scheme follows in the same value.
      if (!out.empty() && after_key < n && IsSpace(s[after_key])) break;
      return tl::unexpected(Malformed());
    }
    ++i;
    skip_ws();
    std::string value;
    if (i < n && s[i] == '"') {
      ++i;
      bool closed = false;
      while (i < n) {
        char c = s[i++];
        // A backslash makes the next character literal, undoing Quoted; one at the very end has
        // nothing to escape and fails.
        if (c == '\\') {
          if (i >= n) return tl::unexpected(Malformed());
          value += s[i++];
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          value += c;
        }
      }
      if (!closed) return tl::unexpected(Malformed());
    } else {
      size_t v_start = i;
      while (i < n && IsTokenChar(s[i])) ++i;
      value = std::string(s.substr(v_start, i - v_start));
    }
    out[key] = std::move(value);
    skip_ws();
    // An unquoted value stops at the first non-token character, so a=b/c fails here at the '/'.
    if (i < n && s[i] != ',') {
      // Only a new challenge may follow without a comma, and it would be a token.
      return tl::unexpected(Malformed());
    }
  }
  return out;
}

// From "auth-int, auth" this picks "auth"; without an exact "auth" entry the whole offer comes
// back unchanged.
std::string ChooseQop(std::string_view offered) {
  for (std::string_view rest = offered; !rest.empty();) {
    size_t comma = rest.find(',');
    if (text::TrimSpace(rest.substr(0, comma)) == "auth") return "auth";
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return std::string(offered);
}

std::string MD5Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

errors::Result<std::string> NewClientNonce() {
  unsigned char b[8];
  if (RAND_bytes(b, sizeof b) != 1) return errors::Fail("no random bytes for the client nonce");
  std::string out;
  for (unsigned char x : b) out += fmt::format("{:02x}", x);
  return out;
}

// Pads to at least eight hex digits: 10 gives "0000000a".
std::string NonceCountText(uint64_t nc) { return fmt::format("{:08x}", nc); }

// Without a qop, nc and cnonce stay out of the hash. A qop that is set but empty still takes the
// longer form.
std::string DigestAnswer::Response() const {
  const std::string ha1 = MD5Hex(username + ":" + realm + ":" + password);
  const std::string ha2 = MD5Hex(method + ":" + uri);
  if (!qop) return MD5Hex(ha1 + ":" + nonce + ":" + ha2);
  return MD5Hex(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":" + *qop + ":" + ha2);
}

std::string DigestAuthorization(const std::vector<DigestDirective>& directives) {
  std::string out = "Digest ";
  for (size_t i = 0; i < directives.size(); ++i) {
    const auto& d = directives[i];
    if (i > 0) out += ", ";
    // Unquoted values go out unescaped, so the caller must pass valid tokens there.
    out += d.name + "=" + (d.quoted ? Quoted(d.value) : d.value);
  }
  return out;
}

}  // namespace http::client
