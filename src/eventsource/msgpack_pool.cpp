#include "eventsource/msgpack_pool.h"

namespace eventsource {

namespace {
// A codec that held a large record keeps at most this much buffer while idle.
constexpr std::size_t kIdleBufferBytes = 1 << 20;
}  // namespace

std::unique_ptr<MsgPack> MessagePackPool::Get() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
  }
  return std::make_unique<MsgPack>();
}

void MessagePackPool::Put(std::unique_ptr<MsgPack> codec) {
  if (!codec) return;
  codec->Trim(kIdleBufferBytes);
  std::lock_guard lock(mu_);
  if (idle_.size() < max_idle_) idle_.push_back(std::move(codec));
}

std::size_t MessagePackPool::Idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

MessagePackPool& SharedMessagePackPool() {
  static MessagePackPool pool;
  return pool;
}

}  // namespace eventsource
