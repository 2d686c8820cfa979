// The end-of-discovery signal of the inventory: the discovery loop offers false when a full
// discovery starts and true when it has ended; an offer reaches only a reader that waits at
// that moment and is otherwise dropped, so a slow reader never holds the loop up.
// Thread-safe.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace devices {

class DiscoverDone {
 public:
  // Hands the value to one waiting reader; dropped when none waits.
  void Offer(bool value);
  // Waits for the next offered value; nullopt when stopped first.
  std::optional<bool> Wait(std::stop_token stop);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int waiting_ = 0;           // readers not yet handed a value
  std::deque<bool> handed_;   // values handed to readers that have not woken yet
};

}  // namespace devices
