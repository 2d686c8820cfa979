#include "pkg/certificates/openssl.h"

#include <climits>

namespace certificates::ossl {

std::string TakeErrors(std::string_view fallback) {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    if (!text.empty()) continue;  // keep the first, drop the rest of the queue
    const char* reason = ERR_reason_error_string(e);
    if (reason) {
      text = reason;
    } else {
      char buf[256];
      ERR_error_string_n(e, buf, sizeof buf);
      text = buf;
    }
  }
  return text.empty() ? std::string(fallback) : text;
}

errors::Error LastError(std::string_view fallback) { return errors::Error(TakeErrors(fallback)); }

BioPtr MemoryBio(std::string_view bytes) {
  if (bytes.size() > static_cast<size_t>(INT_MAX)) return nullptr;
  return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

std::string BioContents(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  if (n <= 0 || data == nullptr) return {};
  return std::string(data, static_cast<size_t>(n));
}

errors::Status SetCipherSuites(SSL_CTX* ctx, const std::vector<uint16_t>& ids) {
  SslPtr ssl(SSL_new(ctx));
  if (!ssl) return errors::Fail(LastError("could not make a TLS session"));
  std::string tls13, tls12;
  for (uint16_t id : ids) {
    const unsigned char bytes[2] = {static_cast<unsigned char>(id >> 8),
                                    static_cast<unsigned char>(id & 0xff)};
    const SSL_CIPHER* c = SSL_CIPHER_find(ssl.get(), bytes);
    if (c == nullptr) continue;
    std::string& list = (id >> 8) == 0x13 ? tls13 : tls12;
    if (!list.empty()) list += ':';
    list += (id >> 8) == 0x13 ? SSL_CIPHER_standard_name(c) : SSL_CIPHER_get_name(c);
  }
  ERR_clear_error();
  if (tls13.empty() && tls12.empty()) return errors::Fail("no known cipher suite given");
  // An empty TLS 1.3 list switches the TLS 1.3 suites off; OpenSSL has no empty TLS 1.2 list,
  // so without any TLS 1.2 suite given those stay as they were.
  if (SSL_CTX_set_ciphersuites(ctx, tls13.c_str()) != 1) {
    return errors::Fail(LastError("could not set the TLS 1.3 cipher suites"));
  }
  if (!tls12.empty() && SSL_CTX_set_cipher_list(ctx, tls12.c_str()) != 1) {
    return errors::Fail(LastError("could not set the TLS 1.2 cipher suites"));
  }
  return errors::Ok();
}

}  // namespace certificates::ossl
