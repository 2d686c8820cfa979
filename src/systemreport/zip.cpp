#include "systemreport/zip.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace systemreport {

namespace {

errors::Error ArchiveError(archive* a) {
  const char* s = archive_error_string(a);
  return errors::Error(s ? s : "archive error");
}

}  // namespace

errors::Result<std::unique_ptr<ZipWriter>> ZipWriter::Open(int fd) {
  archive* a = archive_write_new();
  if (!a) return errors::Fail("out of memory");
  if (archive_write_set_format_zip(a) != ARCHIVE_OK ||
      archive_write_zip_set_compression_deflate(a) != ARCHIVE_OK ||
      archive_write_open_fd(a, fd) != ARCHIVE_OK) {
    auto e = ArchiveError(a);
    archive_write_free(a);
    return tl::unexpected(e);
  }
  return std::unique_ptr<ZipWriter>(new ZipWriter(a));
}

ZipWriter::~ZipWriter() {
  if (a_) archive_write_free(a_);
}

errors::Status ZipWriter::Header(const std::string& name, uint64_t size, const struct stat& st) {
  std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(),
                                                             archive_entry_free);
  archive_entry_set_pathname(e.get(), name.c_str());
  archive_entry_set_filetype(e.get(), AE_IFREG);
  archive_entry_set_perm(e.get(), st.st_mode & 07777);
  archive_entry_set_mtime(e.get(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  archive_entry_set_size(e.get(), static_cast<la_int64_t>(size));
  if (archive_write_header(a_, e.get()) != ARCHIVE_OK) return tl::unexpected(ArchiveError(a_));
  return errors::Ok();
}

errors::Status ZipWriter::AddBytes(const std::string& name, std::string_view data,
                                   const struct stat& st) {
  if (auto s = Header(name, data.size(), st); !s) return s;
  if (!data.empty() && archive_write_data(a_, data.data(), data.size()) < 0)
    return tl::unexpected(ArchiveError(a_));
  if (archive_write_finish_entry(a_) != ARCHIVE_OK) return tl::unexpected(ArchiveError(a_));
  return errors::Ok();
}

errors::Status ZipWriter::AddFile(const std::string& name, int fd, uint64_t size,
                                  const struct stat& st) {
  if (auto s = Header(name, size, st); !s) return s;
  std::vector<char> buf(1 << 16);
  uint64_t done = 0;
  bool eof = false;
  while (done < size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - done));
    ssize_t n = 0;
    if (!eof) {
      n = ::pread(fd, buf.data(), want, static_cast<off_t>(done));
      if (n < 0) return errors::Failf("read: {}", std::strerror(errno));
      if (n == 0) eof = true;
    }
    if (eof) {
      std::fill_n(buf.begin(), want, 0);
      n = static_cast<ssize_t>(want);
    }
    if (archive_write_data(a_, buf.data(), static_cast<size_t>(n)) < 0)
      return tl::unexpected(ArchiveError(a_));
    done += static_cast<uint64_t>(n);
  }
  if (archive_write_finish_entry(a_) != ARCHIVE_OK) return tl::unexpected(ArchiveError(a_));
  return errors::Ok();
}

errors::Status ZipWriter::Close() {
  const int rc = archive_write_close(a_);
  archive_write_free(a_);
  a_ = nullptr;
  if (rc != ARCHIVE_OK) return errors::Fail("could not close the archive");
  return errors::Ok();
}

}  // namespace systemreport
