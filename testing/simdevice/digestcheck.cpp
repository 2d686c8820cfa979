/*
 * Parses the client's Digest authorization value and checks it by computing the expected MD5
 * response anew. ParseDigestAnswer turns the header value into a map with lower-cased names, and
 * CheckDigest looks its parameters up there and compares them with the challenge, the request and
 * the password. Nothing is kept between calls, so issuing nonces and following the nc count are
 * left to the caller.
 */
#include "testing/simdevice/digestcheck.h"

#include <openssl/evp.h>

#include <cctype>

#include "fmt/format.h"

namespace simdevice {

// An MD5 digest is 16 bytes, so this gives 32 digits. They are lower case, which matters because
// the digests are themselves hashed as text.
std::string Md5Hex(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_md5(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

std::optional<std::map<std::string, std::string>> ParseDigestAnswer(std::string_view v) {
  // Scheme, case-insensitive, then at least one space.
  if (v.size() < 7) return std::nullopt;
  for (size_t i = 0; i < 6; ++i) {
    if (std::tolower(static_cast<unsigned char>(v[i])) != "digest"[i]) return std::nullopt;
  }
  if (v[6] != ' ') return std::nullopt;
  std::map<std::string, std::string> out;
  // Starts past "Digest ". A value with nothing after that gives an empty map, which CheckDigest
  // refuses for its missing parameters.
  size_t i = 7;
  while (i < v.size()) {
    while (i < v.size() && (v[i] == ' ' || v[i] == ',' || v[i] == '\t')) ++i;
    if (i >= v.size()) break;
    size_t k0 = i;
    while (i < v.size() && v[i] != '=' && v[i] != ' ' && v[i] != ',') ++i;
    std::string key(v.substr(k0, i - k0));
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (i < v.size() && v[i] == ' ') ++i;
    // A name must be followed by "=", so "Digest foo" is malformed, and so is an "=" with no name
    // before it.
    if (i >= v.size() || v[i] != '=' || key.empty()) return std::nullopt;
    ++i;
    while (i < v.size() && v[i] == ' ') ++i;
    std::string val;
    if (i < v.size() && v[i] == '"') {
      ++i;
      // Inside quotes, commas and spaces belong to the value, and a backslash takes the next
      // character literally: "a\"b" gives a"b. A missing closing quote makes the whole answer
      // malformed.
      for (;;) {
        if (i >= v.size()) return std::nullopt;
        char c = v[i++];
        if (c == '"') break;
        if (c == '\\') {
          if (i >= v.size()) return std::nullopt;
          c = v[i++];
        }
        val += c;
      }
    } else {
      size_t v0 = i;
      while (i < v.size() && v[i] != ',' && v[i] != ' ') ++i;
      val = std::string(v.substr(v0, i - v0));
    }
    if (out.count(key)) return std::nullopt;  // a repeated parameter is malformed
    out[key] = val;
  }
  return out;
}

DigestVerdict CheckDigest(const std::map<std::string, std::string>& a, const DigestChallenge& ch,
                          std::string_view method, std::string_view target,
                          const std::string& password) {
  DigestVerdict v;
  auto get = [&](const char* k) -> std::optional<std::string> {
    auto it = a.find(k);
    if (it == a.end()) return std::nullopt;
    return it->second;
  };
  // Returns a copy of v, so refusals after the username is known still carry it.
  auto fail = [&](std::string why) {
    v.ok = false;
    v.reason = std::move(why);
    return v;
  };
  auto username = get("username"), realm = get("realm"), nonce = get("nonce"), uri = get("uri"),
       response = get("response");
  if (!username || !realm || !nonce || !uri || !response) return fail("missing parameter");
  v.username = *username;
  if (*realm != ch.realm) return fail("wrong realm");
  if (*nonce != ch.nonce) return fail("unknown nonce");
  if (*uri != target) return fail("uri does not match the request target");
  // A missing algorithm means MD5; any other, such as MD5-sess, is refused.
  if (auto alg = get("algorithm"); alg && *alg != "MD5" && *alg != "md5") return fail("algorithm");
  // An absent opaque compares unequal and is refused too. If the challenge had none, one in the
  // answer is ignored.
  if (!ch.opaque.empty() && get("opaque") != ch.opaque) return fail("opaque does not match");

  const std::string ha1 = Md5Hex(*username + ":" + *realm + ":" + password);
  const std::string ha2 = Md5Hex(std::string(method) + ":" + std::string(target));
  std::string expected;
  if (!ch.qop.empty()) {
    auto qop = get("qop"), nc = get("nc"), cnonce = get("cnonce");
    if (!qop || !nc || !cnonce) return fail("qop offered but not answered");
    // The answered qop must be one of the offered options; only auth is supported here.
    bool offered = false;
    std::string_view list = ch.qop;
    while (!list.empty()) {
      size_t c = list.find(',');
      // On the last option c is npos and substr takes the rest. "auth, auth-int" yields "auth",
      // then "auth-int" once the space is trimmed.
      std::string_view one = list.substr(0, c);
      while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
      while (!one.empty() && one.back() == ' ') one.remove_suffix(1);
      if (one == *qop) offered = true;
      list = c == std::string_view::npos ? std::string_view() : list.substr(c + 1);
    }
    if (!offered || *qop != "auth") return fail("qop not offered");
    if (nc->size() != 8 || nc->find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      return fail("malformed nc");
    if (cnonce->empty()) return fail("empty cnonce");
    v.nc = *nc;
    v.qop = *qop;
    expected = Md5Hex(ha1 + ":" + *nonce + ":" + *nc + ":" + *cnonce + ":" + *qop + ":" + ha2);
  } else {
    // Without an offered qop the older form applies, which hashes no nc or cnonce.
    if (get("qop")) return fail("qop answered but not offered");
    expected = Md5Hex(ha1 + ":" + *nonce + ":" + ha2);
  }
  // Compared as text, so a response in upper-case hex is refused.
  if (*response != expected) return fail("wrong response");
  v.ok = true;
  return v;
}

}  // namespace simdevice
