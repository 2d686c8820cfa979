#include "pkg/httpnet/digest.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>

#include "fmt/format.h"
#include "httpclient/url.h"
#include "pkg/log/log.h"

namespace httpnet {
namespace {

std::atomic<uint64_t> nonce_count{0};

const errors::Error& Malformed() {
  static const errors::Error e("digest header malformed");
  return e;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsTokenChar(char c) {
  if (static_cast<unsigned char>(c) <= 32 || static_cast<unsigned char>(c) >= 127) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

std::string QuoteField(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// "auth" when the offered list has it; the value as offered otherwise.
std::string ChooseQop(std::string_view offered) {
  std::string_view rest = offered;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view one = rest.substr(0, comma);
    while (!one.empty() && IsSpace(one.front())) one.remove_prefix(1);
    while (!one.empty() && IsSpace(one.back())) one.remove_suffix(1);
    if (one == "auth") return "auth";
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return std::string(offered);
}

}  // namespace

std::string MD5Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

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
    if (i < n && s[i] != ',') {
      // Only a new challenge may follow without a comma, and it would be a token.
      return tl::unexpected(Malformed());
    }
  }
  return out;
}

errors::Result<DigestComponents> GetResponseDigestComponents(const http::client::Response& resp) {
  DigestComponents c;
  for (const auto& v : resp.header.Values("WWW-Authenticate")) {
    if (v.size() < 6 || v.compare(0, 6, "Digest") != 0) continue;
    size_t sp = v.find(' ');
    if (sp == std::string::npos) continue;
    auto params = ParseAuthParams(std::string_view(v).substr(sp));
    if (!params) return tl::unexpected(params.error());
    for (const char* key : {"nonce", "realm", "qop", "opaque"}) {
      auto it = params->find(key);
      if (it == params->end()) continue;
      c[key] = std::string_view(key) == "qop" ? ChooseQop(it->second) : it->second;
    }
  }
  for (const char* key : {"nonce", "realm"}) {
    if (c.find(key) == c.end()) {
      return errors::Failf("could not find {} in digest authentication header", key);
    }
  }
  return c;
}

void AddRequestDigestComponents(DigestComponents& c, const http::client::Request& req,
                                const std::string& username, const std::string& password) {
  auto u = http::client::ParseURL(req.url);
  c["uri"] = u ? u->RequestURI() : req.url;
  c["method"] = req.method.empty() ? "GET" : req.method;
  c["username"] = username;
  c["password"] = password;
}

uint64_t CurrentNonceCount() { return nonce_count.load(); }

std::string BuildAuthHeaderDigest(const DigestComponents& comps) {
  auto get = [&](const char* k) -> std::string {
    auto it = comps.find(k);
    return it == comps.end() ? std::string() : it->second;
  };
  const std::string username = get("username"), realm = get("realm"), nonce = get("nonce"),
                    uri = get("uri"), method = get("method");
  const bool has_qop = comps.count("qop") != 0;
  const bool has_opaque = comps.count("opaque") != 0;
  const std::string qop = get("qop");

  const std::string ha1 = MD5Hex(username + ":" + realm + ":" + get("password"));
  const std::string ha2 = MD5Hex(method + ":" + uri);
  const std::string nc = fmt::format("{:08x}", nonce_count.fetch_add(1) + 1);
  std::string cnonce;
  unsigned char b[8];
  if (RAND_bytes(b, sizeof b) == 1) {
    for (unsigned char x : b) cnonce += fmt::format("{:02x}", x);
  } else {
    logging::Warnf("Failed to read nonce");
  }
  const std::string response =
      has_qop ? MD5Hex(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" + ha2)
              : MD5Hex(ha1 + ":" + nonce + ":" + ha2);

  std::string out = "Digest ";
  out += fmt::format("username=\"{}\", realm=\"{}\", nonce=\"{}\", uri=\"{}\"",
                     QuoteField(username), QuoteField(realm), QuoteField(nonce), QuoteField(uri));
  if (has_qop) {
    out += fmt::format(", cnonce=\"{}\", nc=\"{}\", qop=\"{}\"", cnonce, nc, QuoteField(qop));
  }
  out += fmt::format(", response=\"{}\"", response);
  if (has_qop) out += ", algorithm=MD5";
  if (has_opaque) out += fmt::format(", opaque=\"{}\"", QuoteField(get("opaque")));
  return out;
}

}  // namespace httpnet
