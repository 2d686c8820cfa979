// Draining and closing a response body: every body is read to its end before it is closed,
// so that the connection can be reused. Safe from any thread (each call has its own buffer).
#pragma once

#include <cstddef>

#include "base/errors/errors.h"

namespace metrics::finalizer {

// A readable, closable stream. Read gives 0 at the end.
class ReadCloserStream {
 public:
  virtual ~ReadCloserStream() = default;
  virtual errors::Result<size_t> Read(char* buf, size_t len) = 0;
  virtual errors::Status Close() = 0;
};

// Reads the stream to its end, throwing the bytes away, then closes it. A failure of either
// gives "finalizer error occurred: ..." joining "discard error: ..." and "close error: ...".
// A null stream is success.
errors::Status ReadCloser(ReadCloserStream* stream);

}  // namespace metrics::finalizer
