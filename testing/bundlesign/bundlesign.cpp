/*
 * Builds signed zip bundles for tests, with OpenSSL for the signature and libarchive for the
 * archive. WriteSignedBundle signs the entries as given, adds the resulting line as one more entry
 * and passes the whole list to WriteZip, which writes it in order. The signature covers names and
 * contents only, so mode and kind can change without changing it, while reordering the entries
 * generally does.
 */
#include "testing/bundlesign/bundlesign.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>

#include <memory>

namespace bundlesign {

Entry File(std::string name, std::string content, uint32_t mode) {
  return Entry{std::move(name), std::move(content), mode, Entry::Kind::kFile};
}
Entry Dir(std::string name, uint32_t mode) {
  return Entry{std::move(name), "", mode, Entry::Kind::kDirectory};
}
Entry Symlink(std::string name, std::string target) {
  // The target travels in content, so the signature covers it like a file's bytes.
  return Entry{std::move(name), std::move(target), 0777, Entry::Kind::kSymlink};
}

// Hashes each name followed by its content, with no separator or length between them, so a checker
// has to feed the same bytes in the same order.
std::string SignatureLine(const std::vector<Entry>& entries, std::string_view private_key_pem) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  for (const Entry& e : entries) {
    EVP_DigestUpdate(md, e.name.data(), e.name.size());
    EVP_DigestUpdate(md, e.content.data(), e.content.size());
  }
  unsigned char digest[32];
  unsigned int dlen = 0;
  EVP_DigestFinal_ex(md, digest, &dlen);
  EVP_MD_CTX_free(md);

  BIO* bio = BIO_new_mem_buf(private_key_pem.data(), static_cast<int>(private_key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  // An unreadable key yields this text instead of an error, and WriteSignedBundle then stores it
  // as the signature entry.
  if (key == nullptr) return "bad-test-key\n";
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_sign_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
  size_t siglen = 0;
  // With no buffer the call only reports the size needed; the second call signs and sets the real
  // length. A 2048-bit key gives 256 bytes, so 512 hex digits and the newline.
  EVP_PKEY_sign(ctx, nullptr, &siglen, digest, sizeof digest);
  std::vector<unsigned char> sig(siglen);
  EVP_PKEY_sign(ctx, sig.data(), &siglen, digest, sizeof digest);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);

  static const char* hex = "0123456789abcdef";
  std::string line;
  for (size_t i = 0; i < siglen; ++i) {
    line += hex[sig[i] >> 4];
    line += hex[sig[i] & 15];
  }
  line += '\n';
  return line;
}

errors::Status WriteZip(const std::string& path, const std::vector<Entry>& entries) {
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
    // Copied first, because the archive owns the text and frees it with itself.
    std::string msg = archive_error_string(a);
    archive_write_free(a);
    return errors::Fail(msg);
  }
  for (const Entry& e : entries) {
    struct archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    switch (e.kind) {
      case Entry::Kind::kFile:
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_size(ae, static_cast<la_int64_t>(e.content.size()));
        break;
      case Entry::Kind::kDirectory:
        archive_entry_set_filetype(ae, AE_IFDIR);
        archive_entry_set_size(ae, 0);
        break;
      case Entry::Kind::kSymlink:
        archive_entry_set_filetype(ae, AE_IFLNK);
        archive_entry_set_symlink(ae, e.content.c_str());
        archive_entry_set_size(ae, 0);
        break;
    }
    // Keeps the permission bits only; the kind of entry was set by the file type above.
    archive_entry_set_perm(ae, e.mode & 07777);
    archive_entry_set_mtime(ae, 1700000000, 0);
    if (archive_write_header(a, ae) != ARCHIVE_OK) {
      std::string msg = archive_error_string(a);
      archive_entry_free(ae);
      archive_write_free(a);
      return errors::Fail(msg);
    }
    // Only files have a body: a symlink's target already went out with the header.
    if (e.kind == Entry::Kind::kFile && !e.content.empty()) {
      archive_write_data(a, e.content.data(), e.content.size());
    }
    archive_entry_free(ae);
  }
  archive_write_close(a);
  archive_write_free(a);
  return errors::Ok();
}

errors::Status WriteSignedBundle(const std::string& path, const std::vector<Entry>& entries,
                                 std::string_view private_key_pem, size_t signature_pos) {
  std::vector<Entry> all = entries;
  // Signed before the signature entry joins the list, so the line does not cover itself.
  Entry sig = File("__SIGNATURE__", SignatureLine(entries, private_key_pem));
  // The default position is the largest size_t and is cut to the end here: with three entries, 0
  // puts the signature first and 3 or more puts it last.
  if (signature_pos > all.size()) signature_pos = all.size();
  all.insert(all.begin() + static_cast<std::ptrdiff_t>(signature_pos), sig);
  return WriteZip(path, all);
}

}  // namespace bundlesign
