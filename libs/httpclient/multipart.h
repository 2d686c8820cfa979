// multipart/form-data writer. Writes the parts straight to a sink (a pipe, a string), so the
// bytes produced are exactly: "--B\r\n" before the first part, "\r\n--B\r\n" before later
// ones, the part's header lines in name order, "\r\n", the part's data, and "\r\n--B--\r\n"
// at Close. Callers that declare a Content-Length can count on that layout. Not
// synchronised: one writer thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/errors/errors.h"
#include "httpclient/header.h"
#include "httpclient/io.h"

namespace http::client {

class MultipartWriter {
 public:
  using Sink = std::function<errors::Status(std::string_view)>;

  // A new random boundary: 30 random bytes as 60 hexadecimal digits.
  explicit MultipartWriter(Sink sink);

  const std::string& Boundary() const { return boundary_; }
  // Replaces the boundary; only before the first part. Fails on an invalid boundary.
  errors::Status SetBoundary(std::string boundary);
  // "multipart/form-data; boundary=<B>"
  std::string FormDataContentType() const;

  // Starts a part with these header fields (their lines in name order).
  errors::Status CreatePart(const Header& header);
  // Content-Disposition: form-data; name="<field>"; filename="<file>" and
  // Content-Type: application/octet-stream.
  errors::Status CreateFormFile(std::string_view field, std::string_view filename);
  // Content-Disposition: form-data; name="<field>".
  errors::Status CreateFormField(std::string_view field);
  // Data of the current part.
  errors::Status Write(std::string_view data);
  // Writes the closing boundary.
  errors::Status Close();

 private:
  Sink sink_;
  std::string boundary_;
  bool has_part_ = false;
  bool closed_ = false;
};

// Random boundary text as the writer makes it.
std::string RandomBoundary();

// A multipart body written on a thread of its own (the pump) while a request reads it from
// Body(): a pipe with a MultipartWriter on its write end. The pump writes the parts and closes
// Writer(), with an error when it fails. On destruction the read end is closed first, so a pump
// still writing ends, then it is joined: keep the object until the request is over.
class MultipartPipe {
 public:
  MultipartPipe();
  ~MultipartPipe();
  MultipartPipe(const MultipartPipe&) = delete;
  MultipartPipe& operator=(const MultipartPipe&) = delete;

  MultipartWriter& Multipart() { return multipart_; }
  PipeWriter& Writer() { return *pipe_.writer; }
  std::shared_ptr<PipeReader> Body() const { return pipe_.reader; }
  // Once.
  void Start(std::function<void()> pump);

 private:
  Pipe pipe_;
  MultipartWriter multipart_;
  std::jthread pump_;
};

}  // namespace http::client
