// An in-memory byte stream that can be written, read and repositioned: the compressed body of
// a request is built in it before the request is sent. Writes always append at the end; reads
// start at the cursor. A plain value type: not synchronised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace metrics::chunker {

// Read at or past the end.
inline const errors::Sentinel ErrEOF{"EOF"};

class MemoryReadWriteSeeker {
 public:
  MemoryReadWriteSeeker() = default;
  explicit MemoryReadWriteSeeker(std::string buf) : buf_(std::move(buf)) {}

  // Appends whatever the cursor; reports every byte written.
  size_t Write(std::string_view data);
  // Up to len bytes from the cursor; ErrEOF at or past the end.
  errors::Result<size_t> Read(char* out, size_t len);
  // whence 0 from the start, 1 from the cursor, 2 from the end; a position past the end is
  // allowed, one below 0 is not.
  errors::Result<int64_t> Seek(int64_t offset, int whence);

  const std::string& Bytes() const { return buf_; }
  // The bytes, leaving the stream empty.
  std::string Take();
  int64_t Cursor() const { return cursor_; }

 private:
  std::string buf_;
  int64_t cursor_ = 0;
};

}  // namespace metrics::chunker
