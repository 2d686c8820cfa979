/*
 * Passes bytes from one writer to one reader through a queue of chunks, with one mutex and one
 * condition variable for both directions. Write blocks on a full buffer and Read on an empty one,
 * so each change of state notifies both sides. Closing the write side lets buffered bytes drain
 * first, while closing the read side drops them.
 */
#include "metrics/corecollector/pipe.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace metrics::corecollector {

// A capacity of 0 would make Write wait forever, so it is raised to 1.
BoundedPipe::BoundedPipe(size_t capacity, std::chrono::milliseconds idle)
    : capacity_(std::max<size_t>(capacity, 1)), idle_(idle) {}

errors::Status BoundedPipe::Write(std::string_view data) {
  std::unique_lock l(mu_);
  while (!data.empty()) {
    cv_.wait(l, [&] { return read_closed_ || buffered_ < capacity_; });
    if (read_closed_) return errors::Fail(http::client::ErrClosedPipe);
    // With capacity 16 and 15 bytes buffered, a 3-byte piece puts in 1 byte and waits to place the
    // other 2.
    size_t n = std::min(capacity_ - buffered_, data.size());
    chunks_.emplace_back(data.substr(0, n));
    buffered_ += n;
    data.remove_prefix(n);
    cv_.notify_all();
  }
  return errors::Ok();
}

void BoundedPipe::CloseWrite() {
  std::lock_guard l(mu_);
  write_closed_ = true;
  cv_.notify_all();
}

void BoundedPipe::CloseWriteWithError(errors::Error err) {
  std::lock_guard l(mu_);
  // The first close decides: an error after CloseWrite is dropped.
  if (!write_closed_) write_error_ = std::move(err);
  write_closed_ = true;
  cv_.notify_all();
}

errors::Result<size_t> BoundedPipe::Read(char* buf, size_t len) {
  std::unique_lock l(mu_);
  auto ready = [&] { return buffered_ > 0 || write_closed_ || read_closed_; };
  if (idle_.count() > 0) {
    // The limit covers one Read's wait, not the whole transfer.
    if (!cv_.wait_for(l, idle_, ready))
      return errors::Fail(errors::Error::Of(
          ErrDumpStalled,
          fmt::format("core dump stalled: no data for {}s", idle_.count() / 1000.0)));
  } else {
    cv_.wait(l, ready);
  }
  if (read_closed_) return errors::Fail(http::client::ErrClosedPipe);
  if (buffered_ == 0) {
    if (write_error_) return errors::Fail(*write_error_);
    return size_t{0};
  }
  size_t out = 0;
  while (out < len && !chunks_.empty()) {
    auto& c = chunks_.front();
    size_t n = std::min(len - out, c.size() - front_pos_);
    std::memcpy(buf + out, c.data() + front_pos_, n);
    out += n;
    front_pos_ += n;
    if (front_pos_ == c.size()) {
      chunks_.pop_front();
      front_pos_ = 0;
    }
  }
  buffered_ -= out;
  cv_.notify_all();
  return out;
}

void BoundedPipe::CloseRead() {
  std::lock_guard l(mu_);
  read_closed_ = true;
  chunks_.clear();
  buffered_ = 0;
  front_pos_ = 0;
  cv_.notify_all();
}

size_t BoundedPipe::Buffered() const {
  std::lock_guard l(mu_);
  return buffered_;
}

}  // namespace metrics::corecollector
