/*
 * Builds a signed image on disk, then optionally damages it and compresses it, in that order.
 * Write picks one of two layouts by version; both stream generated bytes through a 64 KiB buffer
 * and hash them on the way, since Block needs a finished digest to sign. Format 2 signs the digest
 * of everything before the block, while format 4 signs the digest of a text line that itself holds
 * the payload's digest. The image is closed before Flip, Gzip and FileSize reopen it by path.
 */
#include "testing/firmwareimage/firmwareimage.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace firmwareimage {
namespace {

// One running SHA-256 fed in pieces of any size. Final ends the computation, so each digest needs
// an object of its own.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
  }
  void Update(const void* d, size_t n) { EVP_DigestUpdate(ctx_.get(), d, n); }
  void Final(unsigned char md[32]) { EVP_DigestFinal_ex(ctx_.get(), md, nullptr); }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// Twelve bytes: magic, then version, both least significant byte first, then four zero bytes.
// Version 2 becomes 02 00 00 00, and the default magic becomes F3 EB 30 A9.
std::string Manifest(const Spec& s) {
  std::string m(12, '\0');
  for (int i = 0; i < 4; ++i) {
    m[i] = static_cast<char>((s.magic >> (8 * i)) & 0xff);
    m[4 + i] = static_cast<char>((s.version >> (8 * i)) & 0xff);
  }
  return m;
}

// Deterministic payload bytes.
void Payload(uint64_t offset, char* buf, size_t n) {
  // Each byte depends only on its absolute offset, so the way a caller cuts the pieces does not
  // change the content. Offset 1 gives 2654435761 >> 13 = 324027, whose low byte is 0xBB.
  for (size_t i = 0; i < n; ++i) buf[i] = static_cast<char>(((offset + i) * 2654435761u) >> 13);
}

// With the default Spec and a 2048-bit key the block is 4 + 4 + 64 + 256 = 328 bytes. The digest
// must be finished already, because EVP_PKEY_sign does no hashing.
errors::Result<std::string> Block(const Spec& s, const Key& key, const unsigned char digest[32]) {
  std::string b;
  b += s.signatureMagic;
  b += s.algorithm;
  // Cuts a longer ID and zero-fills a shorter one to keep the field at 64 bytes: "camera-group" is
  // 12 bytes plus 52 zeros.
  std::string id = s.keyID.substr(0, 64);
  id.resize(64, '\0');
  b += id;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new(key.pkey.get(), nullptr), EVP_PKEY_CTX_free);
  size_t len = 0;
  // The last call passes no buffer and so only asks for the signature's size. The 32-byte salt
  // equals the SHA-256 length.
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), 32) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &len, digest, 32) != 1)
    return errors::Fail("sign: set-up failed");
  std::string sig(len, '\0');
  if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, digest, 32) != 1)
    return errors::Fail("sign failed");
  sig.resize(len);
  return b + sig;
}

errors::Result<uint64_t> WriteV2(const std::string& path, const Spec& s, const Key& key) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return errors::Fail("open " + path);
  Sha256 sha;
  // Hashes exactly what it writes. The signature block goes out through plain fwrite instead,
  // because it cannot be part of the digest it signs.
  auto put = [&](const char* d, size_t n) {
    sha.Update(d, n);
    std::fwrite(d, 1, n, f);
  };
  std::vector<char> buf(1 << 16);
  // These 512 bytes put the manifest at offset 512, the place it has in format 4 behind the tar
  // header.
  Payload(0, buf.data(), 512);
  put(buf.data(), 512);
  auto m = Manifest(s);
  put(m.data(), m.size());
  for (uint64_t done = 0; done < s.payloadBytes;) {
    // The last piece may be short: 70000 bytes are written as 65536 and then 4464.
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), s.payloadBytes - done));
    Payload(done, buf.data(), n);
    put(buf.data(), n);
    done += n;
  }
  unsigned char md[32];
  sha.Final(md);
  auto block = Block(s, key, md);
  if (!block) {
    std::fclose(f);
    return errors::Fail(block.error());
  }
  std::fwrite(block->data(), 1, block->size(), f);
  std::fclose(f);
  return 524 + s.payloadBytes + block->size();
}

errors::Result<uint64_t> WriteV4(const std::string& path, const Spec& s, const Key& key) {
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                            archive_write_free);
  archive_write_set_format_ustar(a.get());
  // Keeps libarchive from padding the end of the file to a full block.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  if (archive_write_open_filename(a.get(), path.c_str()) != ARCHIVE_OK)
    return errors::Fail(archive_error_string(a.get()));
  // A tar header carries the size and precedes the data, so size must be known up front and fill
  // must write just that many bytes.
  auto entry = [&](const std::string& name, uint64_t size, auto&& fill) -> errors::Status {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(),
                                                                    archive_entry_free);
    archive_entry_set_pathname(e.get(), name.c_str());
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(size));
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0644);
    if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK)
      return errors::Fail(archive_error_string(a.get()));
    fill([&](const char* d, size_t n) { archive_write_data(a.get(), d, n); });
    return errors::Ok();
  };
  // The manifest is the first entry's content, right after its 512-byte header.
  auto m = Manifest(s);
  (void)entry("manifest.bin", m.size(), [&](auto put) { put(m.data(), m.size()); });
  std::vector<char> buf(1 << 16);
  Sha256 payload_sha;
  (void)entry("rootfs.img", s.payloadBytes, [&](auto put) {
    for (uint64_t done = 0; done < s.payloadBytes;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), s.payloadBytes - done));
      Payload(done, buf.data(), n);
      payload_sha.Update(buf.data(), n);
      put(buf.data(), n);
      done += n;
    }
  });
  unsigned char pmd[32];
  payload_sha.Final(pmd);
  std::string sums = "sha256 rootfs.img ";
  for (unsigned char c : pmd) {
    char h[3];
    std::snprintf(h, sizeof h, "%02x", c);
    sums += h;
  }
  sums += "\n";
  // The line is 83 bytes: an 18-byte prefix, 64 hex digits and a line feed. It is signed below
  // even when this entry is left out, so withSums does not change what the signature covers.
  if (s.withSums)
    (void)entry("sums.bin", sums.size(), [&](auto put) { put(sums.data(), sums.size()); });
  unsigned char md[32];
  Sha256 sums_sha;
  sums_sha.Update(sums.data(), sums.size());
  sums_sha.Final(md);
  auto block = Block(s, key, md);
  if (!block) return errors::Fail(block.error());
  if (s.withSign)
    (void)entry("sign.bin", block->size(), [&](auto put) { put(block->data(), block->size()); });
  archive_write_close(a.get());
  return 0;  // Write measures the file
}

errors::Status Flip(const std::string& path, uint64_t offset) {
  std::FILE* f = std::fopen(path.c_str(), "r+b");
  if (!f) return errors::Fail("open " + path);
  std::fseek(f, static_cast<long>(offset), SEEK_SET);
  int c = std::fgetc(f);
  // The read moved the position on by one, and C requires a seek between reading and writing the
  // same stream.
  std::fseek(f, static_cast<long>(offset), SEEK_SET);
  std::fputc(c ^ 0x01, f);
  std::fclose(f);
  return errors::Ok();
}

errors::Status Gzip(const std::string& from, const std::string& to) {
  std::FILE* in = std::fopen(from.c_str(), "rb");
  gzFile out = gzopen(to.c_str(), "wb1");
  if (!in || !out) return errors::Fail("gzip: open");
  std::vector<char> buf(1 << 16);
  for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), in)) > 0;)
    gzwrite(out, buf.data(), static_cast<unsigned>(n));
  std::fclose(in);
  gzclose(out);
  return errors::Ok();
}

uint64_t FileSize(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return 0;
  std::fseek(f, 0, SEEK_END);
  long n = std::ftell(f);
  std::fclose(f);
  return static_cast<uint64_t>(n);
}

}  // namespace

std::string Key::PublicPEM() const {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PUBKEY(bio.get(), pkey.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // The bytes belong to the BIO, so they are copied before it is freed.
  return std::string(data, static_cast<size_t>(n));
}

errors::Result<Key> NewKey(int bits) {
  EVP_PKEY* k = EVP_RSA_gen(static_cast<unsigned>(bits));
  if (!k) return errors::Fail("RSA key generation failed");
  return Key{std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free)};
}

errors::Result<uint64_t> Write(const std::string& path, const Spec& spec, const Key& key) {
  const std::string plain = spec.gzip ? path + ".plain" : path;
  // Any version but 4 gets the format 2 layout with its own number in the manifest, which allows
  // images of an unknown version.
  auto r = spec.version == 4 ? WriteV4(plain, spec, key) : WriteV2(plain, spec, key);
  if (!r) return r;
  // After signing, so the signature no longer matches a changed signed byte; before compression,
  // so the gzip wrapping itself stays intact.
  if (spec.flipByte)
    if (auto f = Flip(plain, *spec.flipByte); !f) return errors::Fail(f.error());
  if (spec.gzip) {
    if (auto g = Gzip(plain, path); !g) return errors::Fail(g.error());
    std::remove(plain.c_str());
  }
  return FileSize(path);
}

}  // namespace firmwareimage
