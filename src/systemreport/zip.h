// A deflate zip archive written to an open file descriptor (libarchive behind a small class).
// Not thread-safe; one writer per archive.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors/errors.h"

struct archive;

namespace systemreport {

class ZipWriter {
 public:
  // Takes no ownership of fd.
  static errors::Result<std::unique_ptr<ZipWriter>> Open(int fd);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // An entry with the mode and modification time of st.
  errors::Status AddBytes(const std::string& name, std::string_view data, const struct stat& st);
  // Exactly size bytes of fd from its start: a file that shrank meanwhile is filled with zeros,
  // one that grew is cut, so that the entry matches the size it was counted with.
  errors::Status AddFile(const std::string& name, int fd, uint64_t size, const struct stat& st);
  errors::Status Close();

 private:
  explicit ZipWriter(archive* a) : a_(a) {}
  errors::Status Header(const std::string& name, uint64_t size, const struct stat& st);
  archive* a_;
};

}  // namespace systemreport
