/*
 * Keeps a growing string and a separate read cursor: Write appends without moving the cursor,
 * while Read and Seek move it.
 */
#include "metrics/chunker/memoryreadwriteseeker.h"

#include <cstring>

namespace metrics::chunker {

size_t MemoryReadWriteSeeker::Write(std::string_view data) {
  buf_.append(data);
  return data.size();
}

errors::Result<size_t> MemoryReadWriteSeeker::Read(char* out, size_t len) {
  // The cursor may stand past the end after a Seek, so this test also keeps the subtraction below
  // from wrapping.
  if (cursor_ >= static_cast<int64_t>(buf_.size())) return errors::Fail(ErrEOF);
  size_t n = std::min(len, buf_.size() - static_cast<size_t>(cursor_));
  std::memcpy(out, buf_.data() + cursor_, n);
  cursor_ += static_cast<int64_t>(n);
  return n;
}

errors::Result<int64_t> MemoryReadWriteSeeker::Seek(int64_t offset, int whence) {
  int64_t base = 0;
  switch (whence) {
    case 0:
      base = 0;
      break;
    case 1:
      base = cursor_;
      break;
    case 2:
      base = static_cast<int64_t>(buf_.size());
      break;
    default:
      return errors::Fail("MemoryReadWriteSeeker.Seek: invalid whence");
  }
  // With 10 bytes held, whence 2 and offset -4 give position 6, while offset -11 gives -1 and
  // fails without moving the cursor.
  int64_t pos = base + offset;
  if (pos < 0) return errors::Fail("MemoryReadWriteSeeker.Seek: negative position");
  cursor_ = pos;
  return pos;
}

std::string MemoryReadWriteSeeker::Take() {
  cursor_ = 0;
  return std::exchange(buf_, {});
}

}  // namespace metrics::chunker
