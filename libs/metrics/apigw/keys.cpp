/*
 * Makes, stores and loads an RSA key with OpenSSL and derives PEM texts and a signed token from
 * it; the body digest alone needs no key. Saving goes through EncodePrivateKey and loading undoes
 * the same DER and PEM steps, so the block label and encoding must change on both sides together.
 * Nothing is kept between calls, but errno and OpenSSL's error queue belong to the thread, so
 * failure texts are built before any cleanup call can overwrite them.
 */
#include "metrics/apigw/keys.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <random>

#include "base/base64/base64.h"

namespace metrics::apigw {

namespace {

// Bounds the memory spent on a file that is not a key and keeps the later cast of the size to int
// in range; exactly 65536 bytes still pass.
constexpr size_t kMaxKeyFileBytes = 64 * 1024;

// Reports the oldest queued error and drops the rest, so a later failure cannot pick up a stale
// entry.
std::string OpenSSLError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown OpenSSL error";
  char buf[256] = {0};
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

EVP_PKEY* Pkey(const jws::RSAKey& k) { return static_cast<EVP_PKEY*>(k.evp()); }

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

std::string PemBlock(const char* type, const unsigned char* der, long len) {
  BioPtr bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio(bio.get(), type, "", der, len);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // data points into the BIO's own memory without a terminating NUL, so the text is copied by
  // length before bio is freed.
  return std::string(data, static_cast<size_t>(n));
}

// Reads errno, so it has to run before close or unlink can change it.
std::string Errno(const char* what, const std::string& path) {
  return fmt::format("{} {}: {}", what, path, std::strerror(errno));
}

}  // namespace

std::string KeyFilePath(const std::string& dir, const std::string& name) {
  // back() needs a non-empty string, hence this test first; "/a" and "/a/" both lead to
  // "/a/k.pem".
  if (dir.empty()) return name;  // relative to the working directory
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

errors::Result<std::optional<ServiceKey>> GetPrivateKeyFromDisk(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<ServiceKey>();
    if (errno == ELOOP) return errors::Failf("key file {} is a symbolic link", path);
    return errors::Fail(Errno("could not open", path));
  }
  std::string data;
  std::array<char, 4096> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string e = Errno("could not read", path);
      ::close(fd);
      return errors::Fail(e);
    }
    if (n == 0) break;
    data.append(buf.data(), static_cast<size_t>(n));
    if (data.size() > kMaxKeyFileBytes) {
      ::close(fd);
      return errors::Fail("unable to decode key");
    }
  }
  ::close(fd);

  BioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())), &BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &der, &len) != 1) {
    ERR_clear_error();
    return errors::Fail("unable to decode key");
  }
  std::string type = name;
  OPENSSL_free(name);
  OPENSSL_free(header);
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> der_owner(
      der, [](unsigned char* p) { OPENSSL_free(p); });
  if (type != "RSA PRIVATE KEY")
    return errors::Failf("saved private key is of wrong type: {}", type);
  // d2i_PrivateKey moves the pointer it is given past the parsed bytes; p takes that move and der
  // stays at the start of the buffer.
  const unsigned char* p = der;
  EVP_PKEY* key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len);
  if (key == nullptr) {
    return errors::Fail(
        errors::Error::Wrap(errors::Error(OpenSSLError()), "failed to parse saved private key"));
  }
  return std::optional<ServiceKey>(std::make_shared<const jws::RSAKey>(jws::RSAKey::Tag{}, key));
}

errors::Status DeletePrivateKeyFromDisk(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return errors::Fail(Errno("could not delete", path));
  return errors::Ok();
}

errors::Status SavePrivateKeyOnDisk(const std::string& path, const jws::RSAKey& key) {
  std::string pem = EncodePrivateKey(key);
  std::random_device rd;
  // Gives a name such as k.pem.0000beef.tmp in the target's directory, since rename cannot cross
  // file systems; with O_EXCL a name clash fails instead of overwriting.
  std::string tmp = fmt::format("{}.{:08x}.tmp", path, rd());
  // Owner read and write only: a key file has no use for the execute bit.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errors::Fail(Errno("could not create", tmp));
  size_t off = 0;
  // write may take only a part: if 1000 of 1700 bytes went out, the next call starts at offset
  // 1000 with 700 left.
  while (off < pem.size()) {
    ssize_t n = ::write(fd, pem.data() + off, pem.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    off += static_cast<size_t>(n);
  }
  // fsync is skipped after a failed write, so errno still belongs to the step that failed when the
  // next line reads it.
  bool ok = off == pem.size() && ::fsync(fd) == 0;
  std::string err = ok ? "" : Errno("could not write", tmp);
  ::close(fd);
  // rename replaces whatever has the name (a symbolic link included) without following it.
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    err = Errno("could not rename to", path);
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return errors::Fail(err);
  }
  // Syncing the directory makes the rename itself durable. "/a/k.pem" gives "/a", "/k.pem" gives
  // "/" and "k.pem" gives "."; a failure here is ignored, as the new file is already in place.
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return errors::Ok();
}

errors::Result<ServiceKey> GeneratePrivateKey() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  if (key == nullptr)
    return errors::Failf("could not generate RSA private key, {}", OpenSSLError());
  auto owned = std::make_shared<const jws::RSAKey>(jws::RSAKey::Tag{}, key);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                  &EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_check(ctx.get()) != 1)
    return errors::Failf("generated RSA key is invalid, {}", OpenSSLError());
  return ServiceKey(owned);
}

std::string EncodePrivateKey(const jws::RSAKey& key) {
  // A null der makes OpenSSL allocate the buffer, which is why OPENSSL_free releases it.
  unsigned char* der = nullptr;
  int len = i2d_PrivateKey(Pkey(key), &der);  // PKCS#1 for an RSA key
  if (len <= 0) return "";
  std::string pem = PemBlock("RSA PRIVATE KEY", der, len);
  OPENSSL_free(der);
  return pem;
}

std::string EncodePublicKey(const jws::RSAKey& key) {
  unsigned char* der = nullptr;
  int len = i2d_PublicKey(Pkey(key), &der);  // PKCS#1 RSAPublicKey
  if (len <= 0) return "";
  std::string pem = PemBlock("RSA PUBLIC KEY", der, len);
  OPENSSL_free(der);
  return pem;
}

errors::Result<std::string> MakeToken(const jws::RSAKey& key, const std::string& site_id) {
  return jws::Compact(jws::Algorithm::kPS256, key, R"({"alg":"PS256","typ":"JWT"})",
                      fmt::format(R"({{"siteId":{}}})", jws::JSONString(site_id)));
}

std::string CreateDigest(std::string_view body) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), md);
  // The 32 raw hash bytes are encoded, not their hex form, which gives 44 characters.
  return base64::Encode(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

}  // namespace metrics::apigw
