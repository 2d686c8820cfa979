/*
 * Moves bytes from a source into a caller's buffer, either out of a held string or straight from
 * one thread to another. Both pipe ends share one PipeState: a write publishes a view of its data
 * there and sleeps, reads copy from the front of that view, and the read that empties it wakes the
 * writer. One condition variable serves both sides, so wake-ups go to all waiters and each
 * rechecks its own condition.
 */
#include "httpclient/io.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>

namespace http::client {

errors::Result<size_t> StringReader::Read(char* buf, size_t len) {
  // pos_ never passes the size, so the subtraction cannot wrap; at the end n is 0, which is the
  // end mark.
  size_t n = std::min(len, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, n);
  pos_ += n;
  return n;
}

errors::Result<std::string> ReadAll(Reader& r) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    if (!n) return tl::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

namespace detail {
struct PipeState {
  std::mutex mu;
  std::condition_variable cv;
  std::string_view pending;  // bytes of the current Write not yet read
  bool writing = false;
  bool reader_closed = false;
  bool writer_closed = false;
  std::optional<errors::Error> writer_err;
};
}  // namespace detail

errors::Result<size_t> PipeReader::Read(char* buf, size_t len) {
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->reader_closed || !s_->pending.empty() || s_->writer_closed; });
  if (s_->reader_closed) return errors::Fail(errors::Error(ErrClosedPipe));
  if (!s_->pending.empty()) {
    size_t n = std::min(len, s_->pending.size());
    std::memcpy(buf, s_->pending.data(), n);
    s_->pending.remove_prefix(n);
    if (s_->pending.empty()) s_->cv.notify_all();
    return n;
  }
  // Reached only with nothing pending, so bytes already written are delivered before the error,
  // which then repeats on later reads.
  if (s_->writer_err) return tl::unexpected(*s_->writer_err);
  return size_t{0};
}

void PipeReader::Close() {
  std::lock_guard lock(s_->mu);
  s_->reader_closed = true;
  s_->cv.notify_all();
}

errors::Status PipeWriter::Write(std::string_view data) {
  std::unique_lock lock(s_->mu);
  // One write at a time, as the data view lives on the writer's stack.
  s_->cv.wait(lock, [&] { return !s_->writing || s_->reader_closed; });
  if (s_->reader_closed || s_->writer_closed) return errors::Fail(errors::Error(ErrClosedPipe));
  if (data.empty()) return errors::Ok();
  s_->writing = true;
  s_->pending = data;
  s_->cv.notify_all();
  s_->cv.wait(lock, [&] { return s_->pending.empty() || s_->reader_closed; });
  s_->writing = false;
  // Taken before the view is cleared: a read end closed after the last byte was read still counts
  // as success.
  bool ok = s_->pending.empty();
  s_->pending = {};
  s_->cv.notify_all();
  if (!ok) return errors::Fail(errors::Error(ErrClosedPipe));
  return errors::Ok();
}

void PipeWriter::Close() {
  std::lock_guard lock(s_->mu);
  s_->writer_closed = true;
  s_->cv.notify_all();
}

void PipeWriter::CloseWithError(errors::Error err) {
  std::lock_guard lock(s_->mu);
  // The first close wins: an error given after Close is dropped.
  if (!s_->writer_closed) s_->writer_err = std::move(err);
  s_->writer_closed = true;
  s_->cv.notify_all();
}

Pipe NewPipe() {
  auto s = std::make_shared<detail::PipeState>();
  return Pipe{std::make_shared<PipeReader>(s), std::make_shared<PipeWriter>(s)};
}

}  // namespace http::client
