// RAII owners for the OpenSSL objects this code base uses, and small helpers around them.
// Every OpenSSL object is held in one of these from the moment it is made; nothing is freed
// by hand. The owners are move-only (std::unique_ptr); Share() takes one more reference of an
// object that OpenSSL counts. Safe from any thread as OpenSSL itself is; an owner is not
// shared between threads without a lock.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"

namespace certificates::ossl {

struct Free {
  void operator()(BIO* p) const { BIO_free_all(p); }
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_REQ* p) const { X509_REQ_free(p); }
  void operator()(X509_NAME* p) const { X509_NAME_free(p); }
  void operator()(X509_NAME_ENTRY* p) const { X509_NAME_ENTRY_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
  void operator()(BASIC_CONSTRAINTS* p) const { BASIC_CONSTRAINTS_free(p); }
  void operator()(EXTENDED_KEY_USAGE* p) const { EXTENDED_KEY_USAGE_free(p); }
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
  void operator()(OSSL_DECODER_CTX* p) const { OSSL_DECODER_CTX_free(p); }
  void operator()(OSSL_ENCODER_CTX* p) const { OSSL_ENCODER_CTX_free(p); }
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
  void operator()(SSL* p) const { SSL_free(p); }
  void operator()(STACK_OF(SSL_CIPHER) * p) const { sk_SSL_CIPHER_free(p); }
  void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
};

template <class T>
using Ptr = std::unique_ptr<T, Free>;

using BioPtr = Ptr<BIO>;
using BignumPtr = Ptr<BIGNUM>;
using BnCtxPtr = Ptr<BN_CTX>;
using PKeyPtr = Ptr<EVP_PKEY>;
using PKeyCtxPtr = Ptr<EVP_PKEY_CTX>;
using MdCtxPtr = Ptr<EVP_MD_CTX>;
using X509Ptr = Ptr<X509>;
using X509ReqPtr = Ptr<X509_REQ>;
using X509NamePtr = Ptr<X509_NAME>;
using X509StorePtr = Ptr<X509_STORE>;
using X509StoreCtxPtr = Ptr<X509_STORE_CTX>;
using DecoderCtxPtr = Ptr<OSSL_DECODER_CTX>;
using EncoderCtxPtr = Ptr<OSSL_ENCODER_CTX>;
using SslCtxPtr = Ptr<SSL_CTX>;
using SslPtr = Ptr<SSL>;
using X509StackPtr = Ptr<STACK_OF(X509)>;
using BytesPtr = Ptr<unsigned char>;  // memory that OpenSSL allocated (i2d_*, ...)

// One more reference to an object OpenSSL counts.
inline X509Ptr Share(X509* p) {
  if (p) X509_up_ref(p);
  return X509Ptr(p);
}
inline PKeyPtr Share(EVP_PKEY* p) {
  if (p) EVP_PKEY_up_ref(p);
  return PKeyPtr(p);
}

// Drains this thread's OpenSSL error queue into one text: the reason of the first error, or
// the fallback when the queue is empty.
std::string TakeErrors(std::string_view fallback);
// The same as an error value.
errors::Error LastError(std::string_view fallback);

// A read-only memory BIO over the bytes (they must outlive it).
BioPtr MemoryBio(std::string_view bytes);
// Everything written to a memory BIO.
std::string BioContents(BIO* bio);

// DER of an object through its i2d function: DER(i2d_X509, x).
template <class T>
std::string DER(int (*i2d)(T*, unsigned char**), T* obj) {
  unsigned char* out = nullptr;
  int n = i2d(obj, &out);
  if (n <= 0) return {};
  BytesPtr owned(out);
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
}
template <class T>
std::string DER(int (*i2d)(const T*, unsigned char**), const T* obj) {
  unsigned char* out = nullptr;
  int n = i2d(obj, &out);
  if (n <= 0) return {};
  BytesPtr owned(out);
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
}

// Restricts a TLS context to the given cipher suites (IANA identifiers, as CipherSuites()
// gives them): TLS 1.3 suites and TLS 1.2 suites are configured separately by OpenSSL.
// Identifiers that OpenSSL does not know are skipped; none known at all is an error. Without
// any TLS 1.2 suite in the list the context's TLS 1.2 suites stay as they were.
errors::Status SetCipherSuites(SSL_CTX* ctx, const std::vector<uint16_t>& ids);

}  // namespace certificates::ossl
