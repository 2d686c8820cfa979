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

errors::Result<std::string> CalculateHash(http::client::Reader& r, int64_t size) {
  if (size <= 0) return std::string();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return errors::Fail("sha256: cannot initialise");
  char buf[8192];
  int64_t left = size;
  while (left > 0) {
    size_t want = left < static_cast<int64_t>(sizeof buf) ? static_cast<size_t>(left) : sizeof buf;
    auto n = r.Read(buf, want);
    if (!n) return errors::Fail(n.error());
    if (*n == 0) return errors::Fail("unexpected EOF");
    EVP_DigestUpdate(ctx.get(), buf, *n);
    left -= static_cast<int64_t>(*n);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &md_len);
  std::string out;
  out.reserve(md_len * 2);
  for (unsigned i = 0; i < md_len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

bool IsValidHash(const std::string& hash) {
  if (hash.size() != 64) return false;
  for (char c : hash)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace devicesoftwarestorage
