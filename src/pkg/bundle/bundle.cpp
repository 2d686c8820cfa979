/*
 * Reads zip bundles in a single pass, either to check the RSA signature over their content or to
 * unpack them. SignatureOf walks the entries, hashing each one but the signature, and unsign
 * checks the result against a public key; ExtractFd walks them again and passes each to
 * ExtractEntry. A Bundle ties the two together: Verify stores the digest it accepted, and a later
 * Extract on the same descriptor hashes in the same order and compares. Both walks keep their
 * first failure in a variable and leave the loop, so that the reader is closed before the error is
 * returned.
 */
#include "pkg/bundle/bundle.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/text/text.h"
#include "pkg/bundle/zip_reader.h"
#include "pkg/certificates/openssl.h"

namespace bundle {

using internal::CombineClose;
using internal::EntryInfo;
using internal::EntryType;
using internal::PathError;
using internal::ZipReader;

namespace {

constexpr size_t kCopyBuffer = 64 * 1024;
// The size of one read, not a limit on the line: a 2048-bit RSA signature takes 512 digits and
// fits, and readHexLine joins longer ones from several reads.
constexpr size_t kSignatureBuffer = 4096;
// A signature line is a few hundred digits; anything far longer is no signature.
constexpr size_t kMaxSignatureLine = 64 * 1024;

std::string OpensslError() { return certificates::ossl::TakeErrors("unknown error"); }

// Incremental SHA-256, so that entries of any size are hashed without being held in memory. Sum
// finishes the context: call it once, after the last Add.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void Add(const void* data, size_t n) { EVP_DigestUpdate(ctx_.get(), data, n); }
  void Add(std::string_view s) { Add(s.data(), s.size()); }
  Digest Sum() {
    Digest d{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), d.data(), &len);
    return d;
  }

 private:
  certificates::ossl::MdCtxPtr ctx_;
};

// Owns a descriptor and closes it on every return path. A negative value means nothing is owned.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the error of close.
  int Close() {
    // Ownership is given up before close is called, so the destructor never closes the number a
    // second time, when it might already belong to another file.
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Returns a bare descriptor that the caller must take over at once, in a UniqueFd or a Bundle.
// O_CLOEXEC keeps it from leaking into programs this process executes.
errors::Result<int> OpenBundleFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::Fail(PathError("open", path, errno));
  return fd;
}

// Hashes the rest of the current entry's content.
errors::Status HashContent(ZipReader& zr, Sha256& sha) {
  std::vector<char> buf(kCopyBuffer);
  for (;;) {
    auto n = zr.Read(buf.data(), buf.size());
    if (!n) return errors::Fail(n.error());
    if (*n == 0) return errors::Ok();
    sha.Add(buf.data(), *n);
  }
}

// Computes the digest and picks up the signature in one pass, so the signature entry may stand
// anywhere in the archive. If there are several, each overwrites the one before and the last one
// counts.
errors::Result<SignatureAndDigest> SignatureOf(int fd, const std::string& path) {
  auto zr = ZipReader::Open(fd);
  if (!zr) return errors::Fail(zr.error());
  std::optional<errors::Error> failed;
  SignatureAndDigest out;
  bool found = false;
  Sha256 sha;
  for (;;) {
    auto entry = zr->Next();
    if (!entry) {
      failed = entry.error();
      break;
    }
    // An empty optional marks the end of the archive; a failure to read the next entry was handled
    // above.
    if (!entry->has_value()) break;
    const EntryInfo& e = **entry;
    if (e.name == kSignatureName) {
      ZipReader& r = *zr;
      auto sig = readHexLine([&r](char* buf, size_t n) { return r.Read(buf, n); });
      if (!sig) {
        failed = sig.error();
        break;
      }
      out.signature = std::move(*sig);
      found = true;
      // Skips the hashing below: neither the name nor the content of the signature entry is part
      // of the digest, as a signature cannot cover itself.
      continue;
    }
    sha.Add(e.name);
    if (auto st = HashContent(*zr, sha); !st) {
      failed = st.error();
      break;
    }
  }
  // Reported only after a complete walk; otherwise a read error would be hidden behind a missing
  // signature.
  if (!failed && !found) {
    failed = errors::Error(fmt::format("could not find signature file in bundle {}", path));
  }
  // Runs after a failed walk too, and hands both errors to CombineClose so that the earlier one is
  // not lost.
  if (auto closed = zr->Close(); !closed) return errors::Fail(CombineClose(closed.error(), failed));
  if (failed) return errors::Fail(*failed);
  out.digest = sha.Sum();
  return out;
}

bool IsHexSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Returns -1 for anything that is no hex digit, which callers must test before doing arithmetic
// with the value.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

errors::Error InvalidHexByte(char c) {
  // Goes through unsigned char because a plain char may be negative: byte 0xE9 has to print as
  // U+00E9. Only printable ASCII is also shown as a character.
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f)
    return errors::Error(fmt::format("encoding/hex: invalid byte: U+{:04X} '{}'", u, c));
  return errors::Error(fmt::format("encoding/hex: invalid byte: U+{:04X}", u));
}

// Keeps empty elements: "a//b/" gives "a", "", "b" and "". The views point into name, which must
// outlive them.
std::vector<std::string_view> SplitPath(std::string_view name) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    parts.push_back(name.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// Names are joined to the target: an absolute name or any ".." element could leave it.
bool SafeName(std::string_view name) {
  // Whole elements are compared, so "a..b" passes, while "a/../b" is refused although it would
  // stay inside. The empty name is refused as well.
  if (name.empty() || name.front() == '/') return false;
  for (std::string_view part : SplitPath(name)) {
    if (part == "..") return false;
  }
  return true;
}

// A relative link target without ".." only ever resolves below the link's own directory.
bool SafeLinkTarget(std::string_view target) { return SafeName(target); }

// Like mkdir -p: creates missing directories with perm, accepts existing ones.
errors::Status MakeDirs(const std::string& target, std::string_view name, mode_t perm) {
  std::string path = target;
  for (std::string_view part : SplitPath(name)) {
    // Skips what adds no level, such as the empty last element of a directory name like "d/".
    if (part.empty() || part == ".") continue;
    path += '/';
    path += part;
    if (::mkdir(path.c_str(), perm) == 0) continue;
    // Saved first, because the stat below may overwrite errno and the error must tell why mkdir
    // failed.
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return errors::Fail(PathError("mkdir", path, err));
  }
  return errors::Ok();
}

// Writes the current entry's content to out_path, replacing an existing file, and feeds the same
// bytes to sha when there is one. On failure the partly written file stays.
errors::Status WriteFile(ZipReader& zr, const std::string& out_path, uint32_t mode, Sha256* sha) {
  // O_NOFOLLOW: never write through a link an earlier entry created.
  UniqueFd out(::open(out_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (out.get() < 0) return errors::Fail(PathError("open", out_path, errno));
  // Permission bits only: setuid, setgid and sticky bits from a bundle are dropped.
  if (::fchmod(out.get(), static_cast<mode_t>(mode & 0777)) != 0) {
    return errors::Fail(PathError("chmod", out_path, errno));
  }
  std::vector<char> buf(kCopyBuffer);
  for (;;) {
    auto n = zr.Read(buf.data(), buf.size());
    if (!n) return errors::Fail(n.error());
    if (*n == 0) break;
    if (sha != nullptr) sha->Add(buf.data(), *n);
    size_t off = 0;
    // write may accept fewer bytes than asked, so the loop continues from off until the chunk is
    // out; an interrupted call is repeated.
    while (off < *n) {
      ssize_t w = ::write(out.get(), buf.data() + off, *n - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return errors::Fail(PathError("write", out_path, errno));
      }
      off += static_cast<size_t>(w);
    }
  }
  // Closed explicitly because some file systems report a failed write only at close, and the
  // destructor would swallow that error.
  if (int err = out.Close(); err != 0) return errors::Fail(PathError("close", out_path, err));
  return errors::Ok();
}

// Unpacks one entry. What goes into sha, and in what order, must match SignatureOf: the name, then
// the content, and nothing for the signature file. Any difference would make ExtractFd reject a
// sound bundle.
errors::Status ExtractEntry(ZipReader& zr, const EntryInfo& e, const std::string& target,
                            std::string_view rename, Sha256* sha) {
  // Comes before anything touches the file system, since path is built from this name.
  if (!SafeName(e.name)) {
    return errors::Failf("bundle entry {} lies outside the target directory", text::Quote(e.name));
  }
  std::string path = target + "/" + e.name;
  if (e.type == EntryType::kDirectory) {
    if (sha != nullptr) sha->Add(e.name);
    return MakeDirs(target, e.name, static_cast<mode_t>(e.mode & 0777));
  }
  if (e.name == kSignatureName) return errors::Ok();
  if (sha != nullptr) sha->Add(e.name);
  switch (e.type) {
    case EntryType::kFile:
      // The digest has already taken the name as archived, so the ".new" suffix does not affect
      // it. An empty rename matches nothing, because SafeName refuses empty names.
      return WriteFile(zr, e.name == rename ? path + ".new" : path, e.mode, sha);
    case EntryType::kSymlink:
      if (!SafeLinkTarget(e.link_target)) {
        return errors::Failf("bundle entry {} links outside the target directory",
                             text::Quote(e.name));
      }
      // The target is what a link has for content, so it goes into the digest where a file's bytes
      // would.
      if (sha != nullptr) sha->Add(e.link_target);
      // symlink does not replace an existing name: a link whose path is already taken fails with
      // EEXIST.
      if (::symlink(e.link_target.c_str(), path.c_str()) != 0) {
        return errors::Fail(PathError("symlink", path, errno));
      }
      return errors::Ok();
    case EntryType::kHardlink:
      return errors::Failf("bundle entry {} is a hard link, which bundles may not hold",
                           text::Quote(e.name));
    default:
      return errors::Failf("bundle entry {} is no regular file, directory or link",
                           text::Quote(e.name));
  }
}

errors::Status ExtractFd(int fd, const std::string& target, std::string_view rename,
                         const std::optional<Digest>& verified) {
  auto zr = ZipReader::Open(fd);
  if (!zr) return errors::Fail(zr.error());
  std::optional<errors::Error> failed;
  std::optional<Sha256> sha;
  // Without a verified digest there is nothing to compare with, so sha stays empty and
  // ExtractEntry gets a null pointer.
  if (verified) sha.emplace();
  for (;;) {
    auto entry = zr->Next();
    if (!entry) {
      failed = entry.error();
      break;
    }
    if (!entry->has_value()) break;
    if (auto st = ExtractEntry(*zr, **entry, target, rename, sha ? &*sha : nullptr); !st) {
      failed = st.error();
      break;
    }
  }
  // The order of the tests matters: sha holds a value only when verified does. The comparison
  // needs the whole archive, so it comes after the files have been written.
  if (!failed && verified && sha->Sum() != *verified) {
    failed = errors::Error("bundle content changed after its verification");
  }
  if (auto closed = zr->Close(); !closed) return errors::Fail(CombineClose(closed.error(), failed));
  if (failed) return errors::Fail(*failed);
  return errors::Ok();
}

}  // namespace

errors::Result<std::vector<uint8_t>> readHexLine(const ReadFunc& read) {
  std::string line;
  std::vector<char> buf(kSignatureBuffer);
  bool complete = false;
  while (!complete) {
    auto n = read(buf.data(), buf.size());
    if (!n) return errors::Fail(n.error());
    // The line feed is required: "0aff" without one fails here, even though its digits are
    // complete.
    if (*n == 0) return errors::Fail("EOF");
    std::string_view chunk(buf.data(), *n);
    size_t lf = chunk.find('\n');
    if (lf != std::string_view::npos) {
      // Drops whatever the read returned beyond the line feed, so text after the first line is
      // ignored.
      chunk = chunk.substr(0, lf + 1);
      complete = true;
    }
    line.append(chunk);
    // Checked after each chunk, so input without a line feed cannot grow the string past the limit
    // by more than one buffer.
    if (line.size() > kMaxSignatureLine) return errors::Fail("signature line too long");
  }
  std::string_view digits(line);
  while (!digits.empty() && IsHexSpace(digits.front())) digits.remove_prefix(1);
  while (!digits.empty() && IsHexSpace(digits.back())) digits.remove_suffix(1);
  std::vector<uint8_t> out;
  out.reserve(digits.size() / 2);
  // Decodes pairs: "0aFF" becomes 0x0a and 0xff. Writing the bound as i + 1 avoids an unsigned
  // underflow for an empty line, which yields an empty vector.
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    int hi = HexValue(digits[i]);
    int lo = HexValue(digits[i + 1]);
    if (hi < 0 || lo < 0) {
      return errors::Fail(InvalidHexByte(hi < 0 ? digits[i] : digits[i + 1]));
    }
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  // A bad last character is reported before the odd length: "0ag" names the 'g', while "0af" gives
  // the length error.
  if (digits.size() % 2 != 0) {
    if (HexValue(digits.back()) < 0) {
      return errors::Fail(InvalidHexByte(digits.back()));
    }
    return errors::Fail("encoding/hex: odd length hex string");
  }
  return out;
}

// Checks signature against digest with an RSA key in PEM form. Only the last step yields
// ErrVerification; problems with the key or the setup give other errors, so callers can tell them
// apart.
errors::Status unsign(std::string_view public_key_pem, const Digest& digest,
                      const std::vector<uint8_t>& signature) {
  // The BIO reads the caller's memory without copying it, and the explicit length means the view
  // needs no terminating null.
  certificates::ossl::BioPtr bio(
      BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return errors::Fail("no PEM-block found in public key file");
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  // d2i_PUBKEY moves the pointer it is given, so a copy is passed and data still holds the address
  // to free.
  const unsigned char* p = data;
  certificates::ossl::PKeyPtr key(d2i_PUBKEY(nullptr, &p, len));
  OPENSSL_free(data);
  if (!key) return errors::Failf("x509: failed to parse public key: {}", OpensslError());
  if (EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) {
    return errors::Fail("x509: public key is not an RSA key");
  }
  certificates::ossl::PKeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1) {
    return errors::Failf("could not set up RSA verification: {}", OpensslError());
  }
  // The digest is checked as it is (inside its DigestInfo), not hashed a second time.
  int ok =
      EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(), digest.size());
  // A failed check leaves entries in the thread's OpenSSL error queue, which a later, unrelated
  // call could report as its own.
  ERR_clear_error();
  if (ok != 1) return errors::Fail(errors::Error(ErrVerification));
  return errors::Ok();
}

errors::Result<SignatureAndDigest> getSignature(const std::string& bundle_path) {
  auto fd = OpenBundleFile(bundle_path);
  if (!fd) return errors::Fail(fd.error());
  UniqueFd owned(*fd);
  return SignatureOf(owned.get(), bundle_path);
}

errors::Result<Bundle> Bundle::Open(const std::string& path) {
  auto fd = OpenBundleFile(path);
  if (!fd) return errors::Fail(fd.error());
  return Bundle(*fd, path);
}

// The verified digest moves along with the descriptor, so a Bundle may be moved between Verify and
// Extract. Setting the source to -1 keeps its destructor from closing the file.
Bundle::Bundle(Bundle&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), verified_(other.verified_) {
  other.fd_ = -1;
}

Bundle& Bundle::operator=(Bundle&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep using it.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    verified_ = other.verified_;
    other.fd_ = -1;
  }
  return *this;
}

Bundle::~Bundle() {
  if (fd_ >= 0) ::close(fd_);
}

errors::Status Bundle::Verify(std::string_view public_key_pem) {
  // Cleared first, so that a failed call does not leave the digest of an earlier success behind.
  verified_.reset();
  auto sd = SignatureOf(fd_, path_);
  if (!sd) return errors::Fail(sd.error());
  if (auto st = unsign(public_key_pem, sd->digest, sd->signature); !st) return st;
  verified_ = sd->digest;
  return errors::Ok();
}

errors::Status Bundle::Extract(const std::string& target_dir, std::string_view rename) {
  return ExtractFd(fd_, target_dir, rename, verified_);
}

errors::Status Verify(const std::string& bundle_path, std::string_view public_key_pem) {
  auto b = Bundle::Open(bundle_path);
  if (!b) return errors::Fail(b.error());
  return b->Verify(public_key_pem);
}

// The Bundle opened here has no verified digest, so the content is unpacked without being hashed.
errors::Status Extract(const std::string& bundle_path, const std::string& target_dir,
                       std::string_view rename) {
  auto b = Bundle::Open(bundle_path);
  if (!b) return errors::Fail(b.error());
  return b->Extract(target_dir, rename);
}

}  // namespace bundle
