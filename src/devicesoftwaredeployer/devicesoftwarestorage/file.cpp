/*
 * Wraps a file descriptor and OpenSSL's SHA-256 so that the store can hash an open file and pass
 * on the same descriptor. CalculateHash pulls bytes through Reader, which File implements, and
 * feeds them to Sha256 piece by piece. Since Read moves the position, a caller that hashes a file
 * has to rewind it before reading it again.
 */
#include "devicesoftwaredeployer/devicesoftwarestorage/file.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace devicesoftwarestorage {

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

errors::Result<size_t> File::Read(char* buf, size_t len) {
  for (;;) {
    ssize_t n = ::read(fd_, buf, len);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return errors::Failf("read {}: {}", name_, std::strerror(errno));
  }
}

// pread may return less than asked, so it is repeated; a result below len means the file ended.
errors::Result<size_t> File::ReadAt(char* buf, size_t len, int64_t offset) const {
  size_t got = 0;
  while (got < len) {
    ssize_t n = ::pread(fd_, buf + got, len - got, offset + static_cast<int64_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::Failf("read {}: {}", name_, std::strerror(errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

errors::Status File::Rewind() {
  if (::lseek(fd_, 0, SEEK_SET) < 0)
    return errors::Failf("seek {}: {}", name_, std::strerror(errno));
  return errors::Ok();
}

errors::Result<int64_t> File::Size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return errors::Failf("stat {}: {}", name_, std::strerror(errno));
  return static_cast<int64_t>(st.st_size);
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256::Update(const void* data, size_t n) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, n);
}
// Ends the computation: the context is not set up again, so no Update may follow.
std::string Sha256::Final() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &n);
  return std::string(reinterpret_cast<char*>(md), n);
}
std::string Sha256::Hex(const std::string& digest) {
  std::string out;
  out.reserve(digest.size() * 2);
  for (unsigned char c : digest) out += fmt::format("{:02x}", c);
  return out;
}

// For size 20000 the reads ask for 8192, 8192 and 3616 bytes; a short read just adds another
// round. Data ending before size is an error, not a hash of less.
errors::Result<std::string> CalculateHash(http::client::Reader& r, int64_t size) {
  if (size <= 0) return std::string();
  Sha256 sha;
  char buf[8192];
  int64_t left = size;
  while (left > 0) {
    size_t want = left < static_cast<int64_t>(sizeof buf) ? static_cast<size_t>(left) : sizeof buf;
    auto n = r.Read(buf, want);
    if (!n) return errors::Fail(n.error());
    if (*n == 0) return errors::Fail("unexpected EOF");
    sha.Update(buf, *n);
    left -= static_cast<int64_t>(*n);
  }
  return Sha256::Hex(sha.Final());
}

bool IsValidHash(const std::string& hash) {
  if (hash.size() != 64) return false;
  for (char c : hash)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace devicesoftwarestorage
