// Sequential reading of a zip archive from an open file, on top of libarchive. Internal to the
// bundle package.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/errors/errors.h"

struct archive;

namespace bundle::internal {

enum class EntryType { kFile, kDirectory, kSymlink, kHardlink, kOther };

struct EntryInfo {
  std::string name;  // as stored in the archive
  EntryType type = EntryType::kFile;
  uint32_t mode = 0;        // permission and special bits (no file-type bits)
  std::string link_target;  // symlink or hardlink target
};

class ZipReader {
 public:
  // Reads the archive from the beginning of fd; fd stays owned by the caller.
  static errors::Result<ZipReader> Open(int fd);
  ZipReader(ZipReader&& other) noexcept : a_(other.a_) { other.a_ = nullptr; }
  ZipReader& operator=(ZipReader&&) = delete;
  ~ZipReader();

  // The next entry, or nullopt at the end.
  errors::Result<std::optional<EntryInfo>> Next();
  // Content of the current entry; 0 at its end. A symlink's content is its target.
  errors::Result<size_t> Read(char* buf, size_t n);
  // Frees the archive; safe to call once.
  errors::Status Close();

 private:
  explicit ZipReader(struct archive* a) : a_(a) {}
  struct archive* a_ = nullptr;
  std::string pending_link_;  // symlink target not yet returned by Read
  size_t pending_pos_ = 0;
  bool symlink_ = false;
};

// "%v, preceded by: %v" when both failed, else whichever failed.
errors::Error CombineClose(const errors::Error& close_err,
                           const std::optional<errors::Error>& earlier);

// Go-style "op path: reason" with errno's text in lower case.
errors::Error PathError(std::string_view op, std::string_view path, int err);

}  // namespace bundle::internal
