/*
 * Carries events from a publisher to per-observer queues. Publish pushes a copy into each live
 * stream, Push wakes waiting readers and runs the listener, and the three readers take events from
 * the front in order of arrival.
 */
#include "httpproxy/events.h"

namespace httpproxy {

void ProxyEventStream::Push(const ProxyEvent& e) {
  {
    std::lock_guard l(mu_);
    queue_.push_back(e);
    if (listener_) listener_();
  }
  cv_.notify_all();
}

void ProxyEventStream::SetListener(std::function<void()> notify) {
  std::lock_guard l(mu_);
  std::swap(listener_, notify);  // the previous one goes outside the lock
}

std::optional<ProxyEvent> ProxyEventStream::Next(std::stop_token stop) {
  std::unique_lock l(mu_);
  // The wait returns the predicate's last value, so an event already queued is still delivered
  // after stop was requested.
  if (!cv_.wait(l, stop, [this] { return !queue_.empty(); })) return std::nullopt;
  ProxyEvent e = std::move(queue_.front());
  queue_.pop_front();
  return e;
}

std::optional<ProxyEvent> ProxyEventStream::Next(std::chrono::milliseconds timeout) {
  std::unique_lock l(mu_);
  if (!cv_.wait_for(l, timeout, [this] { return !queue_.empty(); })) return std::nullopt;
  ProxyEvent e = std::move(queue_.front());
  queue_.pop_front();
  return e;
}

std::optional<ProxyEvent> ProxyEventStream::TryNext() {
  std::lock_guard l(mu_);
  if (queue_.empty()) return std::nullopt;
  ProxyEvent e = std::move(queue_.front());
  queue_.pop_front();
  return e;
}

std::shared_ptr<ProxyEventStream> ProxyEventProperty::Observe() {
  auto s = std::make_shared<ProxyEventStream>();
  std::lock_guard l(mu_);
  streams_.push_back(s);
  return s;
}

void ProxyEventProperty::Publish(const ProxyEvent& e) {
  // Held through all pushes, so concurrent publishers reach the streams in one order. Listeners
  // run under this lock too and must not call Observe or Publish on this property.
  std::lock_guard l(mu_);
  // Streams whose owner let go are forgotten here.
  std::erase_if(streams_, [&e](const std::weak_ptr<ProxyEventStream>& w) {
    auto s = w.lock();
    if (!s) return true;
    s->Push(e);
    return false;
  });
}

}  // namespace httpproxy
