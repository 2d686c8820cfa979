// Proxy change announcements: one unbounded stream per observer, so publishing never blocks
// and no event is dropped. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/timeutil/time.h"

namespace httpproxy {

struct ProxyEvent {
  std::optional<std::string> NewProxyURL;
  std::optional<std::string> OldProxyURL;
  timeutil::Time Timestamp;  // UTC
};

class ProxyEventStream {
 public:
  // Waits for the next event; none once stop is requested.
  std::optional<ProxyEvent> Next(std::stop_token stop);
  // Waits at most timeout.
  std::optional<ProxyEvent> Next(std::chrono::milliseconds timeout);
  std::optional<ProxyEvent> TryNext();
  // Calls notify after each later event, under the stream's lock (it must return at once and
  // must not use the stream), so that a reader needs no thread waiting in Next. An empty
  // function removes it; once that call has returned the previous one is never called again.
  void SetListener(std::function<void()> notify);

 private:
  friend class ProxyEventProperty;
  void Push(const ProxyEvent& e);

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<ProxyEvent> queue_;
  std::function<void()> listener_;
};

// The observable value: each stream gets every event published after it was created.
class ProxyEventProperty {
 public:
  std::shared_ptr<ProxyEventStream> Observe();
  void Publish(const ProxyEvent& e);

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<ProxyEventStream>> streams_;
};

}  // namespace httpproxy
