/*
 * Frames form parts as bytes and hands them to a sink, which for a MultipartPipe is the write end
 * of a pipe. Two flags carry the state between calls: has_part_ locks the boundary and decides
 * whether a line break precedes the next delimiter, while closed_ refuses further parts and data.
 * Sink failures are returned to the caller unchanged.
 */
#include "httpclient/multipart.h"

#include <openssl/rand.h>

#include "base/utils/threadname.h"
#include "fmt/format.h"

namespace http::client {
namespace {

// Puts a backslash before each quote or backslash, so a"b becomes a\"b and the quoted parameter
// does not end early.
std::string EscapeQuotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string RandomBoundary() {
  unsigned char b[30];
  if (RAND_bytes(b, sizeof b) != 1) {
    // The boundary only needs to be unlikely in the data; a fixed fallback still frames.
    std::fill(std::begin(b), std::end(b), 0x5a);
  }
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

MultipartWriter::MultipartWriter(Sink sink) : sink_(std::move(sink)), boundary_(RandomBoundary()) {}

errors::Status MultipartWriter::SetBoundary(std::string boundary) {
  if (has_part_) return errors::Fail("mime: SetBoundary called after write");
  if (boundary.empty() || boundary.size() > 70)
    return errors::Fail("mime: invalid boundary length");
  for (size_t i = 0; i < boundary.size(); ++i) {
    char c = boundary[i];
    // A space is allowed anywhere but at the end: "a b" passes, "ab " fails.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("'()+_,-./:=?").find(c) != std::string_view::npos ||
              (c == ' ' && i + 1 < boundary.size());
    if (!ok) return errors::Fail("mime: invalid boundary character");
  }
  boundary_ = std::move(boundary);
  return errors::Ok();
}

std::string MultipartWriter::FormDataContentType() const {
  std::string b = boundary_;
  // Quoting needs no escapes, as SetBoundary admits neither quotes nor backslashes; a:b gives
  // boundary="a:b".
  if (b.find_first_of("()<>@,;:\\\"/[]?= ") != std::string::npos) b = "\"" + b + "\"";
  return "multipart/form-data; boundary=" + b;
}

errors::Status MultipartWriter::CreatePart(const Header& header) {
  if (closed_) return errors::Fail("mime: part after close");
  std::string out;
  // This line break ends the previous part's data, so Write adds none of its own.
  if (has_part_) out += "\r\n";
  out += "--" + boundary_ + "\r\n";
  for (const auto& [name, values] : header.Fields()) {
    for (const auto& v : values) out += name + ": " + v + "\r\n";
  }
  out += "\r\n";
  // Set before the sink runs, so even a failed write fixes the boundary.
  has_part_ = true;
  return sink_(out);
}

errors::Status MultipartWriter::CreateFormFile(std::string_view field, std::string_view filename) {
  Header h;
  h.Set("Content-Disposition", fmt::format("form-data; name=\"{}\"; filename=\"{}\"",
                                           EscapeQuotes(field), EscapeQuotes(filename)));
  h.Set("Content-Type", "application/octet-stream");
  return CreatePart(h);
}

errors::Status MultipartWriter::CreateFormField(std::string_view field) {
  Header h;
  h.Set("Content-Disposition", fmt::format("form-data; name=\"{}\"", EscapeQuotes(field)));
  return CreatePart(h);
}

errors::Status MultipartWriter::Write(std::string_view data) {
  if (closed_) return errors::Fail("mime: write after close");
  if (data.empty()) return errors::Ok();
  return sink_(data);
}

errors::Status MultipartWriter::Close() {
  if (closed_) return errors::Ok();
  // Set first, so a second Close writes nothing and returns success, even after a failed one.
  closed_ = true;
  return sink_("\r\n--" + boundary_ + "--\r\n");
}

MultipartPipe::MultipartPipe()
    : pipe_(NewPipe()),
      multipart_([w = pipe_.writer](std::string_view d) { return w->Write(d); }) {}

MultipartPipe::~MultipartPipe() {
  // Wakes a pump blocked in Write with ErrClosedPipe; joining first could wait forever on an
  // unread body.
  pipe_.reader->Close();
  if (pump_.joinable()) pump_.join();
}

void MultipartPipe::Start(std::function<void()> pump) {
  pump_ = std::jthread([pump = std::move(pump)] {
    utils::SetThreadName("multipart");
    pump();
  });
}

}  // namespace http::client
