/*
 * Reads a zip archive from an open descriptor one entry at a time through libarchive, and builds
 * the error texts that go with it. Open hands back a reader that owns the libarchive handle; after
 * that, Next moves to an entry and Read delivers that entry's bytes. A symlink's target is kept in
 * the reader by Next so that Read can serve it like file content. Close or the destructor frees
 * the handle.
 */
#include "pkg/bundle/zip_reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

namespace bundle::internal {

namespace {

// The text is copied because libarchive keeps its message in the handle, and it is gone once that
// is freed.
std::string ArchiveError(struct archive* a, std::string_view fallback) {
  const char* msg = archive_error_string(a);
  return msg != nullptr && *msg != '\0' ? std::string(msg) : std::string(fallback);
}

}  // namespace

errors::Error CombineClose(const errors::Error& close_err,
                           const std::optional<errors::Error>& earlier) {
  if (!earlier) return close_err;
  return errors::Error::WithText(close_err,
                                 fmt::format("{}, preceded by: {}", close_err, *earlier));
}

// Only the first letter is lowered: op "seek", path "bundle" and the reason "Illegal seek" give
// "seek bundle: illegal seek".
errors::Error PathError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return errors::Error(fmt::format("{} {}: {}", op, path, reason));
}

errors::Result<ZipReader> ZipReader::Open(int fd) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return errors::Fail(PathError("seek", "bundle", errno));
  struct archive* a = archive_read_new();
  if (a == nullptr) return errors::Fail("could not allocate archive reader");
  // The reader takes the handle before the setup below can fail, so the early return frees it
  // through the destructor.
  ZipReader reader(a);
  // The seekable reader follows the central directory, which is what the zip standard defines
  // as the archive's content.
  if (archive_read_support_format_zip_seekable(a) != ARCHIVE_OK ||
      archive_read_open_fd(a, fd, 64 * 1024) != ARCHIVE_OK) {
    return errors::Fail(ArchiveError(a, "zip: not a valid zip file"));
  }
  return reader;
}

ZipReader::~ZipReader() {
  if (a_ != nullptr) archive_read_free(a_);
}

errors::Result<std::optional<EntryInfo>> ZipReader::Next() {
  struct archive_entry* e = nullptr;
  int r = archive_read_next_header(a_, &e);
  if (r == ARCHIVE_EOF) return std::optional<EntryInfo>();
  // ARCHIVE_WARN means the header is usable despite a problem, so it counts as success.
  if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
    return errors::Fail(ArchiveError(a_, "zip: could not read entry header"));
  }
  EntryInfo info;
  const char* name = archive_entry_pathname(e);
  if (name == nullptr) name = archive_entry_pathname_utf8(e);
  if (name == nullptr) return errors::Fail("zip: entry without a readable name");
  info.name = name;
  mode_t mode = archive_entry_mode(e);
  // Keeps the low twelve bits: 0100755 becomes 0755.
  info.mode = static_cast<uint32_t>(mode & 07777);
  symlink_ = false;
  pending_link_.clear();
  pending_pos_ = 0;
  if (const char* hard = archive_entry_hardlink(e); hard != nullptr) {
    info.type = EntryType::kHardlink;
    info.link_target = hard;
  } else {
    switch (archive_entry_filetype(e)) {
      case AE_IFREG:
        info.type = EntryType::kFile;
        break;
      case AE_IFDIR:
        info.type = EntryType::kDirectory;
        break;
      case AE_IFLNK: {
        info.type = EntryType::kSymlink;
        const char* target = archive_entry_symlink(e);
        info.link_target = target != nullptr ? target : "";
        // libarchive consumes a link's content as its target; hand it back as the content.
        symlink_ = true;
        pending_link_ = info.link_target;
        break;
      }
      default:
        info.type = EntryType::kOther;
        break;
    }
  }
  return std::optional<EntryInfo>(std::move(info));
}

errors::Result<size_t> ZipReader::Read(char* buf, size_t n) {
  if (symlink_) {
    // pending_pos_ stays within the target's length, so the subtraction cannot wrap: an 8-byte
    // target read with n = 5 yields 5, 3, then 0.
    size_t k = std::min(n, pending_link_.size() - pending_pos_);
    std::memcpy(buf, pending_link_.data() + pending_pos_, k);
    pending_pos_ += k;
    return k;
  }
  la_ssize_t got = archive_read_data(a_, buf, n);
  if (got < 0) return errors::Fail(ArchiveError(a_, "zip: could not read entry"));
  return static_cast<size_t>(got);
}

errors::Status ZipReader::Close() {
  if (a_ == nullptr) return errors::Ok();
  struct archive* a = a_;
  // Cleared first so that a repeated Close returns Ok and the destructor does not free the handle
  // again.
  a_ = nullptr;
  int r = archive_read_close(a);
  std::string msg = r != ARCHIVE_OK ? ArchiveError(a, "zip: could not close archive") : "";
  archive_read_free(a);
  if (r != ARCHIVE_OK) return errors::Fail(msg);
  return errors::Ok();
}

}  // namespace bundle::internal
