#include "pkg/digitalsignature/digitalsignature.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "fmt/format.h"
#include "pkg/base64/base64.h"

namespace digitalsignature {

struct PrivateKey::Impl {
  EVP_PKEY* key = nullptr;
  ~Impl() { EVP_PKEY_free(key); }
};

PrivateKey::PrivateKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PrivateKey::~PrivateKey() = default;

namespace {

std::string OpenSSLError(std::string_view what) {
  unsigned long e = ERR_get_error();
  char buf[256] = {0};
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return e != 0 ? fmt::format("{}: {}", what, buf) : std::string(what);
}

// JSON text as the token library writes it: <, > and & escaped too.
std::string JSONString(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
      case '>':
      case '&':
        out += fmt::format("\\u{:04x}", c);
        break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string ClaimsJSON(const http::client::Header::Map& headers) {
  if (headers.empty()) return "{}";
  std::string out = "{\"headers\":{";
  bool first = true;
  for (const auto& [name, values] : headers) {  // ascending byte order of the names
    if (!first) out += ',';
    first = false;
    out += JSONString(name) + ":";
    if (values.empty()) {
      out += "null";
      continue;
    }
    out += '[';
    for (size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + JSONString(values[i]);
    out += ']';
  }
  return out + "}}";
}

errors::Result<std::string> SignPS512(EVP_PKEY* key, std::string_view input) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha512(), nullptr, key) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 64) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha512()) != 1) {
    return errors::Fail(OpenSSLError("crypto/rsa: could not set up PSS signing"));
  }
  size_t len = 0;
  if (EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) != 1) {
    return errors::Fail(OpenSSLError("crypto/rsa: signing failed"));
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return errors::Fail(OpenSSLError("crypto/rsa: signing failed"));
  }
  sig.resize(len);
  return sig;
}

}  // namespace

errors::Result<std::shared_ptr<const PrivateKey>> PrivateKey::FromPEM(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (key == nullptr) return errors::Fail(OpenSSLError("could not read the private key"));
  auto impl = std::make_unique<Impl>();
  impl->key = key;
  if (EVP_PKEY_base_id(key) != EVP_PKEY_RSA)
    return errors::Fail("the private key is not an RSA key");
  return std::make_shared<const PrivateKey>(std::move(impl));
}

Handler::Handler(std::string kid_, std::shared_ptr<const PrivateKey> key)
    : kid(std::move(kid_)), privateKey(std::move(key)) {}

errors::Result<std::string> Handler::Token(const http::client::Header::Map& headers) const {
  const std::string header = "{\"alg\":\"PS512\",\"kid\":" + JSONString(kid) + ",\"typ\":\"JWT\"}";
  if (!privateKey) return errors::Fail("private key can not be nil");
  const std::string signing_input =
      base64::EncodeRawURL(header) + "." + base64::EncodeRawURL(ClaimsJSON(headers));
  auto sig = SignPS512(privateKey->impl().key, signing_input);
  if (!sig) return tl::unexpected(sig.error());
  return signing_input + "." + base64::EncodeRawURL(*sig);
}

errors::Status Handler::SignUsingCachedJWTRequest(http::client::Request& req) {
  std::lock_guard l(mu_);
  if (jwtToken.empty()) {
    auto t = Token({});
    if (!t) return tl::unexpected(t.error());
    jwtToken = *t;
  }
  req.header.Set(kHeaderName, jwtToken);
  return errors::Ok();
}

errors::Status Handler::CreateRequestSignature(http::client::Request& req) const {
  http::client::Header::Map claim;
  for (const auto& [name, values] : req.header.Fields()) {
    if (name == "Host" || values.empty()) continue;
    claim[http::client::Header::Canonical(name)] = {values.front()};
  }
  auto t = Token(claim);
  if (!t) return tl::unexpected(t.error());
  req.header.Set(kHeaderName, *t);
  return errors::Ok();
}

errors::Result<http::client::Header*> Handler::SignRequest(http::client::Header* header) const {
  if (header == nullptr) return errors::Fail("request header cannot be nil");
  http::client::Header::Map copy = header->Fields();
  copy.erase("Host");
  auto t = Token(copy);
  if (!t) return tl::unexpected(t.error());
  header->Set(kHeaderName, *t);
  return header;
}

}  // namespace digitalsignature
