/*
 * Builds compact signed tokens with OpenSSL. FromPEM turns key text into an RSAKey that owns the
 * EVP_PKEY; Compact encodes header and payload, has Sign make the raw signature over exactly that
 * encoded text, and joins the three parts with dots. Failures come back as error results, carrying
 * OpenSSL's own reason when its queue holds one.
 */
#include "jws/jws.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "base/base64/base64.h"
#include "fmt/format.h"

namespace jws {

namespace {

std::string OpenSSLError(std::string_view what) {
  // Takes the oldest queued error and then empties the queue, so that leftovers cannot be blamed
  // on a later call. With nothing queued the text is what alone.
  unsigned long e = ERR_get_error();
  char buf[256] = {0};
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return e != 0 ? fmt::format("{}: {}", what, buf) : std::string(what);
}

const EVP_MD* Digest(Algorithm a) {
  switch (a) {
    case Algorithm::kRS256:
    case Algorithm::kPS256:
      return EVP_sha256();
    case Algorithm::kRS512:
    case Algorithm::kPS512:
      return EVP_sha512();
  }
  return nullptr;
}

bool IsPSS(Algorithm a) { return a == Algorithm::kPS256 || a == Algorithm::kPS512; }

}  // namespace

std::string_view Name(Algorithm a) {
  switch (a) {
    case Algorithm::kRS256:
      return "RS256";
    case Algorithm::kRS512:
      return "RS512";
    case Algorithm::kPS256:
      return "PS256";
    case Algorithm::kPS512:
      return "PS512";
  }
  return "";
}

RSAKey::~RSAKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

errors::Result<std::shared_ptr<const RSAKey>> RSAKey::FromPEM(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (key == nullptr) return errors::Fail(OpenSSLError("could not read the private key"));
  // The object takes over key before the type is checked, so the failure return below frees it
  // through the destructor.
  auto out = std::make_shared<const RSAKey>(Tag{}, key);
  if (EVP_PKEY_base_id(key) != EVP_PKEY_RSA)
    return errors::Fail("the private key is not an RSA key");
  return out;
}

errors::Result<std::string> Sign(Algorithm a, const RSAKey& key, std::string_view input) {
  auto* pkey = static_cast<EVP_PKEY*>(key.evp());
  const EVP_MD* md = Digest(a);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Owned by ctx, which frees it; EVP_DigestSignInit fills it in, and the PSS settings need it.
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, md, nullptr, pkey) != 1)
    return errors::Fail(OpenSSLError("crypto/rsa: could not set up signing"));
  if (IsPSS(a) && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
                   EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, EVP_MD_get_size(md)) != 1 ||
                   EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) != 1)) {
    return errors::Fail(OpenSSLError("crypto/rsa: could not set up PSS signing"));
  }
  const auto* in = reinterpret_cast<const unsigned char*>(input.data());
  size_t len = 0;
  // Without a buffer this call only asks for the largest signature size. The second call signs and
  // sets len to the bytes written, to which sig is then trimmed. A 2048-bit key gives 256.
  if (EVP_DigestSign(ctx.get(), nullptr, &len, in, input.size()) != 1)
    return errors::Fail(OpenSSLError("crypto/rsa: signing failed"));
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in,
                     input.size()) != 1) {
    return errors::Fail(OpenSSLError("crypto/rsa: signing failed"));
  }
  sig.resize(len);
  return sig;
}

errors::Result<std::string> Compact(Algorithm a, const RSAKey& key, std::string_view header_json,
                                    std::string_view payload_json) {
  std::string input = base64::EncodeRawURL(header_json) + "." + base64::EncodeRawURL(payload_json);
  // The signature covers the encoded text with its dot, not the raw JSON, so input must go into
  // the token unchanged.
  auto sig = Sign(a, key, input);
  if (!sig) return tl::unexpected(sig.error());
  return input + "." + base64::EncodeRawURL(*sig);
}

std::string JSONString(std::string_view s) {
  std::string out = "\"";
  // The unsigned type matters: as a negative char, a UTF-8 byte such as 0xC3 would pass the c <
  // 0x20 test and be escaped instead of copied.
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

}  // namespace jws
