// The bounded buffer between a device's streamed answer and the upload that reads it: the
// writer (the device transfer) blocks while `capacity` bytes wait, so a dump is never held
// whole, and a reader that gets no byte for `idle` fails with ErrDumpStalled instead of
// holding the listener.
//
// Thread-safety: one writer thread and one reader thread; the Close calls from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "httpclient/client.h"
#include "httpclient/io.h"

namespace metrics::corecollector {

inline const errors::Sentinel ErrDumpStalled{"core dump stalled"};

class BoundedPipe : public http::client::Reader {
 public:
  BoundedPipe(size_t capacity, std::chrono::milliseconds idle);

  // Blocks while the buffer is full; ErrClosedPipe once the reader closed.
  errors::Status Write(std::string_view data);
  // The reader sees the end after the buffered bytes.
  void CloseWrite();
  // The reader's next read fails with err.
  void CloseWriteWithError(errors::Error err);

  errors::Result<size_t> Read(char* buf, size_t len) override;
  // Later writes fail; buffered bytes are dropped.
  void CloseRead();

  size_t Buffered() const;

 private:
  const size_t capacity_;
  const std::chrono::milliseconds idle_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> chunks_;
  size_t front_pos_ = 0, buffered_ = 0;
  bool write_closed_ = false, read_closed_ = false;
  std::optional<errors::Error> write_error_;
};

}  // namespace metrics::corecollector
