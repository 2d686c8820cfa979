// Byte streams for request bodies and uploads: a Reader interface, a string reader, and a
// synchronous in-memory pipe.
//
// Pipe: every Write blocks until readers have taken all of its bytes (or the read end is
// closed), so nothing is buffered between the two ends. One writer thread and one reader
// thread may use the two ends at once; Close/CloseWithError may be called from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace http::client {

inline const errors::Sentinel ErrClosedPipe{"io: read/write on closed pipe"};

// A source of bytes. Read returns the number of bytes put into buf (at most len), 0 at the
// end of the stream, or the error that ended it.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual errors::Result<size_t> Read(char* buf, size_t len) = 0;
};

class StringReader : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  errors::Result<size_t> Read(char* buf, size_t len) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Reads everything up to the end (or the first error).
errors::Result<std::string> ReadAll(Reader& r);

namespace detail {
struct PipeState;
}

class PipeReader : public Reader {
 public:
  explicit PipeReader(std::shared_ptr<detail::PipeState> s) : s_(std::move(s)) {}
  // 0 once the writer has closed; the writer's error when it closed with one.
  errors::Result<size_t> Read(char* buf, size_t len) override;
  // Later writes fail with ErrClosedPipe.
  void Close();

 private:
  std::shared_ptr<detail::PipeState> s_;
};

class PipeWriter {
 public:
  explicit PipeWriter(std::shared_ptr<detail::PipeState> s) : s_(std::move(s)) {}
  // Blocks until every byte has been read; ErrClosedPipe once the read end is closed.
  errors::Status Write(std::string_view data);
  // The reader sees the end of the stream.
  void Close();
  // The reader's next read fails with err: the stream did not end normally.
  void CloseWithError(errors::Error err);

 private:
  std::shared_ptr<detail::PipeState> s_;
};

struct Pipe {
  std::shared_ptr<PipeReader> reader;
  std::shared_ptr<PipeWriter> writer;
};
Pipe NewPipe();

}  // namespace http::client
