/*
 * Decides whether a firmware image carries a valid signature. Control enters at verifySignature,
 * which inflates a gzip image into a scratch file, reads the manifest and hands the plain image to
 * the reader for its format version. Both readers yield the same SignedDigest, so the key lookup
 * and the RSA check at the end don't depend on the format. The readers consume the file from its
 * current position, which makes the rewinds between the steps part of the logic.
 */
#include "devicesoftwaredeployer/firmwaredeployment/signature.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/log/log.h"

namespace devicesoftwaredeployer {
namespace {

using devicesoftwarestorage::File;

// 72 bytes of header, checked by verifySignatureHeader, and 256 bytes of signature.
constexpr int64_t kBlockSize = 328;
// The manifest's 12 bytes start at offset 512 and the block follows at the earliest after them:
// 512 + 12 + 328 = 852 bytes.
constexpr int64_t kMinImageSize = 512 + 12 + kBlockSize;
constexpr uint32_t kManifestMagic = 0xA930EBF3;
constexpr unsigned char kAlgorithm[4] = {0x24, 0x91, 0xD9, 0x6C};
constexpr size_t kMaxSignEntry = 64 * 1024;  // far beyond 328: its length is reported

using devicesoftwarestorage::Sha256;

// Assembles the value byte by byte, so neither the host's byte order nor the alignment of p
// matters. The manifest magic 0xA930EBF3 is therefore stored as F3 EB 30 A9.
uint32_t LE32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the sequence length: 110 for 2, 1110 for 3, 11110 for 4. A
    // continuation byte in the lead position matches none of them and yields 0, which is refused.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    // The mask drops the length bits, e.g. 0x7f >> 2 = 0x1f for two bytes. C3 A9 gives 3, then 3
    // << 6 | 0x29 = 0xE9.
    uint32_t cp = n == 1 ? c : c & (0x7f >> n);
    for (size_t k = 1; k < n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 2) return false;
      cp = cp << 6 | (cc & 0x3f);
    }
    // Refuses code points written longer than necessary (C0 80 would decode to 0), values above
    // 0x10ffff and the surrogate range, which has no place in UTF-8.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) ||
        (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += n;
  }
  return true;
}

// Reads up to len bytes, stopping early only at the end.
errors::Result<size_t> ReadFull(http::client::Reader& r, char* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    auto n = r.Read(buf + got, len - got);
    if (!n) return errors::Fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

// Checks the signature against a digest that is already computed: EVP_PKEY_verify does no hashing,
// and the SHA-256 settings merely tell the PSS padding which hash was used. A missing key or one
// of another type is refused before OpenSSL is set up.
errors::Status Verify(EVP_PKEY* key, const SignedDigest& s) {
  if (!key || EVP_PKEY_base_id(key) != EVP_PKEY_RSA)
    return errors::Fail("crypto/rsa: not an RSA key");
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                  EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), RSA_PSS_SALTLEN_AUTO) != 1)
    return errors::Fail("crypto/rsa: cannot set up verification");
  const auto* sig = reinterpret_cast<const unsigned char*>(s.signature.data());
  const auto* dig = reinterpret_cast<const unsigned char*>(s.digest.data());
  // 0 means a mismatch and a negative value another failure, so the comparison must be with 1 and
  // not a test for non-zero.
  if (EVP_PKEY_verify(ctx.get(), sig, s.signature.size(), dig, s.digest.size()) != 1)
    return errors::Fail("crypto/rsa: verification error");
  return errors::Ok();
}

}  // namespace

// The header is 4 bytes of magic, 4 of algorithm and 64 of key identifier. The result is a copy,
// as h points into the caller's block.
errors::Result<std::string> verifySignatureHeader(std::string_view h) {
  if (h.size() != 72) return errors::Fail("incorrect length");
  if (h.substr(0, 4) != "pgnf") return errors::Fail("incorrect signature header magic number");
  if (std::memcmp(h.data() + 4, kAlgorithm, 4) != 0) {
    std::vector<unsigned> id;
    // Without the cast a byte such as 0xD9 could print as a negative number instead of 217.
    for (int i = 4; i < 8; ++i) id.push_back(static_cast<unsigned char>(h[i]));
    return errors::Failf("unsupported algorithm ID [{}]", fmt::join(id, " "));
  }
  std::string_view key = h.substr(8, 64);
  // Shorter identifiers are padded with NUL. One that fills all 64 bytes has no NUL; find then
  // returns npos and substr keeps the whole field.
  key = key.substr(0, key.find('\0'));
  // The identifier goes to the cloud inside JSON text.
  if (!ValidUTF8(key)) return errors::Fail("key identifier is not valid UTF-8");
  return std::string(key);
}

// Hashes size - 328 bytes and takes the rest as the signature block, so r must stand at the first
// byte and size must be the length of the uncompressed image. For the smallest image, 852 bytes,
// 524 are hashed.
errors::Result<SignedDigest> readFimageV2(http::client::Reader& r, int64_t size) {
  Sha256 sha;
  std::vector<char> buf(1 << 16);
  for (int64_t left = size - kBlockSize; left > 0;) {
    // Capping the request at what is left keeps the last chunk from reading into the signature
    // block.
    size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
    auto n = r.Read(buf.data(), want);
    if (!n) return errors::Wrap(n.error(), "unable to read file");
    // The file ended before size said it would; without this exit left would stop shrinking and
    // the loop would not end.
    if (*n == 0) return errors::Fail("unable to read file: unexpected EOF");
    sha.Update(buf.data(), *n);
    left -= static_cast<int64_t>(*n);
  }
  std::string block(kBlockSize, '\0');
  auto n = ReadFull(r, block.data(), block.size());
  if (!n) return errors::Wrap(n.error(), "failed to read signature at the end of firmware");
  if (*n < block.size())
    return errors::Failf(
        "failed to read signature at the end of firmware: read {} bytes, expected to read {}", *n,
        kBlockSize);
  auto key = verifySignatureHeader(std::string_view(block).substr(0, 72));
  if (!key) return errors::Fail(key.error());
  return SignedDigest{sha.Final(), *key, block.substr(72)};
}

// Walks the tar once and picks out two entries, in whichever order they come. If a name occurs
// twice, the later entry replaces the earlier one's result.
errors::Result<SignedDigest> readFimageV4(File& image) {
  if (auto r = image.Rewind(); !r) return errors::Wrap(r.error(), "failed to read tar file");
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  archive_read_support_format_tar(a.get());
  if (archive_read_open_fd(a.get(), image.fd(), 1 << 16) != ARCHIVE_OK)
    return errors::Failf("failed to read tar file: {}", archive_error_string(a.get()));
  std::string block, digest;
  std::vector<char> buf(1 << 16);
  for (;;) {
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    // Codes from ARCHIVE_WARN upwards leave the entry usable, so a mere warning about a header
    // doesn't refuse the image.
    if (rc < ARCHIVE_WARN)
      return errors::Failf("failed to read tar file: {}", archive_error_string(a.get()));
    const char* p = archive_entry_pathname(e);
    const std::string name = p ? p : "";
    // Names must match exactly. The data of other entries needn't be read here, since libarchive
    // skips it on the next header call.
    if (name != "sign.bin" && name != "sums.bin") continue;
    Sha256 sha;
    std::string content;
    for (;;) {
      la_ssize_t n = archive_read_data(a.get(), buf.data(), buf.size());
      if (n < 0)
        return errors::Failf(
            "{}: {}", name == "sign.bin" ? "unable to read signature" : "unable to read firmware",
            archive_error_string(a.get()));
      if (n == 0) break;
      // sums.bin is hashed chunk by chunk and may have any length, while sign.bin is kept in
      // memory and is therefore bounded.
      if (name == "sums.bin") {
        sha.Update(buf.data(), static_cast<size_t>(n));
      } else if (content.size() + static_cast<size_t>(n) > kMaxSignEntry) {
        return errors::Failf("signature has the incorrect length {} (should be {})",
                             archive_entry_size(e), kBlockSize);
      } else {
        content.append(buf.data(), static_cast<size_t>(n));
      }
    }
    if (name == "sums.bin")
      digest = sha.Final();
    else
      block = std::move(content);
  }
  // An archive without sign.bin also ends up here, with an empty block and the reported length 0.
  if (static_cast<int64_t>(block.size()) != kBlockSize)
    return errors::Failf("signature has the incorrect length {} (should be {})", block.size(),
                         kBlockSize);
  // The digest is still empty if no sums.bin was met.
  if (digest.size() != 32)
    return errors::Failf("hash has the incorrect length {} (should be {})", digest.size(), 32);
  auto key = verifySignatureHeader(std::string_view(block).substr(0, 72));
  if (!key) return errors::Fail(key.error());
  return SignedDigest{digest, *key, block.substr(72)};
}

// Inflates the whole image into a new scratch file and returns it rewound. The limit applies to
// the sum over all gzip members.
errors::Result<std::shared_ptr<File>> uncompressGzip(File& image, const ScratchFile& scratch,
                                                     int64_t maxUncompressed) {
  if (auto r = image.Rewind(); !r) return errors::Fail(r.error());
  z_stream z{};
  // Adding 16 makes zlib accept the gzip wrapper and nothing else; it then also checks the
  // trailer's checksum and length.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return errors::Fail("gzip: cannot initialise");
  std::unique_ptr<z_stream, decltype(&inflateEnd)> guard(&z, inflateEnd);
  auto out = scratch();
  if (!out) return errors::Wrap(out.error(), "failed to put uncompressed file to cache");
  std::vector<unsigned char> in(1 << 16), dec(1 << 16);
  int64_t total = 0;
  bool ended = false;  // the last member ended
  for (;;) {
    auto n = image.Read(reinterpret_cast<char*>(in.data()), in.size());
    if (!n) return errors::Fail(n.error());
    if (*n == 0) break;
    z.next_in = in.data();
    z.avail_in = static_cast<uInt>(*n);
    while (z.avail_in > 0) {
      // A gzip file may consist of several members in a row. inflate stops at the end of one, and
      // the reset prepares it for the next header while the remaining input stays in place. Bytes
      // after a member must thus form another member.
      if (ended) {  // a further member follows
        inflateReset(&z);
        ended = false;
      }
      z.next_out = dec.data();
      z.avail_out = static_cast<uInt>(dec.size());
      int rc = inflate(&z, Z_NO_FLUSH);
      // total doesn't yet include this round, so a data error before the first output counts as a
      // bad header; later ones carry zlib's own message.
      if (rc == Z_DATA_ERROR && total == 0) return errors::Fail("gzip: invalid header");
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
        return errors::Failf("gzip: {}", z.msg ? z.msg : "invalid data");
      size_t got = dec.size() - z.avail_out;
      total += static_cast<int64_t>(got);
      // Checked before the write, so the scratch file doesn't grow past the limit.
      if (total > maxUncompressed)
        return errors::Failf("failed to put uncompressed file to cache: larger than {} bytes",
                             maxUncompressed);
      // write may take fewer bytes than offered or be interrupted by a signal, hence the loop.
      for (size_t off = 0; off < got;) {
        ssize_t w = ::write((*out)->fd(), dec.data() + off, got - off);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0)
          return errors::Failf("failed to put uncompressed file to cache: {}",
                               std::strerror(errno));
        off += static_cast<size_t>(w);
      }
      if (rc == Z_STREAM_END) ended = true;
      if (rc == Z_BUF_ERROR && got == 0) break;
    }
  }
  // Covers a truncated image, whose last member didn't reach its trailer, and an empty one.
  if (!ended) return errors::Fail("unexpected EOF");
  if (auto r = (*out)->Rewind(); !r) return errors::Fail(r.error());
  return out;
}

errors::Status verifySignature(File* image, int64_t size, const FirmwareKeyLookup& key,
                               const ScratchFile& scratch, int64_t maxUncompressed) {
  if (!image) return errors::Fail("file can not be nil");
  if (size < kMinImageSize) return errors::Fail("file is too small to be a firmware");
  // Declared after the null and size checks, so it has a file to work on. From here on it rewinds
  // the image on every return; a destructor can't pass on a failure, so that is logged.
  struct Reset {
    File* f;
    ~Reset() {
      if (auto r = f->Rewind(); !r) logging::Errorf("Could not reset file: {}", r.error());
    }
  } reset{image};

  if (auto r = image->Rewind(); !r) return errors::Wrap(r.error(), "failed to read file");
  unsigned char start[3];
  auto n = ReadFull(*image, reinterpret_cast<char*>(start), 3);
  if (!n) return errors::Wrap(n.error(), "failed to read file");
  if (*n < 3) return errors::Fail("failed to read file: EOF");
  // src is the file the later steps read: the image itself or its inflated copy. uncompressed owns
  // that copy and has to live as long as src is used.
  File* src = image;
  std::shared_ptr<File> uncompressed;
  int64_t srcSize = size;
  // The two gzip magic bytes and compression method 8, deflate.
  if (start[0] == 0x1f && start[1] == 0x8b && start[2] == 0x08) {
    auto u = uncompressGzip(*image, scratch, maxUncompressed);
    if (!u) return errors::Wrap(u.error(), "failed to uncompress gzipped firmware");
    uncompressed = std::move(*u);
    src = uncompressed.get();
    auto s = src->Size();
    if (!s) return errors::Fail(s.error());
    srcSize = *s;
  }

  unsigned char manifest[12];
  auto m = src->ReadAt(reinterpret_cast<char*>(manifest), sizeof manifest, 512);
  if (!m) return errors::Fail(m.error());
  // A file that ends inside the manifest is reported like one with the wrong magic.
  if (*m < sizeof manifest || LE32(manifest) != kManifestMagic)
    return errors::Fail("missing manifest");
  const uint32_t version = LE32(manifest + 4);
  errors::Result<SignedDigest> signed_;
  if (version == 2) {
    // The check at the top saw the compressed size of a gzip image; readFimageV2 subtracts the
    // block size from this one.
    if (srcSize < kMinImageSize) return errors::Fail("file is too small to be a firmware");
    // The three bytes read to detect gzip would otherwise be missing from the digest. readFimageV4
    // rewinds by itself.
    if (auto r = src->Rewind(); !r) return r;
    signed_ = readFimageV2(*src, srcSize);
  } else if (version == 4) {
    signed_ = readFimageV4(*src);
  } else {
    return errors::Failf("either no signature or unsupported fimage version {}", version);
  }
  if (!signed_)
    return errors::Wrapf(signed_.error(), "failed to read firmware signature of fimage v{}",
                         version);
  // Comes after the parsing, so an image without a readable block costs no key lookup.
  auto pub = key(signed_->keyID);
  if (!pub) return errors::Wrap(pub.error(), "failed to obtain public firmware key from cloud");
  if (auto r = Verify(pub->get(), *signed_); !r)
    return errors::Wrap(r.error(), "firmware signature is incorrect");
  return errors::Ok();
}

}  // namespace devicesoftwaredeployer
