#include "graphql/queued_stream.h"

#include <algorithm>

namespace graphql {

QueuedStream::QueuedStream(std::size_t capacity, std::string overflowError)
    : capacity_(std::max<std::size_t>(capacity, 1)), overflowError_(std::move(overflowError)) {}

QueuedStream::~QueuedStream() { Cancel(); }

void QueuedStream::Subscribe(Observer observer) {
  std::lock_guard lk(mu_);
  if (cancelled_ || thread_.joinable()) return;
  observer_ = std::move(observer);
  thread_ = std::jthread([this](std::stop_token st) { Run(st); });
}

void QueuedStream::Cancel() {
  {
    std::lock_guard lk(mu_);
    cancelled_ = true;
    queue_.clear();
  }
  thread_.request_stop();
  cv_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool QueuedStream::Push(Value event) {
  {
    std::lock_guard lk(mu_);
    if (cancelled_ || doneError_) return false;
    if (queue_.size() >= capacity_) {
      queue_.clear();
      doneError_ = overflowError_;
    } else {
      queue_.push_back(std::move(event));
    }
  }
  cv_.notify_all();
  return !Ended();
}

void QueuedStream::Complete() { End(""); }
void QueuedStream::Fail(std::string error) { End(std::move(error)); }

void QueuedStream::End(std::string error) {
  {
    std::lock_guard lk(mu_);
    if (cancelled_ || doneError_) return;
    doneError_ = std::move(error);
  }
  cv_.notify_all();
}

bool QueuedStream::Ended() const {
  std::lock_guard lk(mu_);
  return cancelled_ || doneError_.has_value();
}

void QueuedStream::Run(std::stop_token stop) {
  std::unique_lock lk(mu_);
  while (true) {
    if (!cv_.wait(lk, stop, [&] { return !queue_.empty() || doneError_; })) return;
    if (cancelled_) return;
    if (!queue_.empty()) {
      Value ev = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      if (observer_.onEvent) observer_.onEvent(std::move(ev));
      lk.lock();
      continue;
    }
    std::string err = *doneError_;
    lk.unlock();
    if (observer_.onDone) observer_.onDone(std::move(err));
    return;
  }
}

}  // namespace graphql
