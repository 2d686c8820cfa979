// The end-of-discovery signal of the inventory: the discovery loop offers false when a full
// discovery starts and true when it has ended; an offer reaches only a reader that waits at
// that moment and is otherwise dropped, so a slow reader never holds the loop up.
// Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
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

  // The latest offer, which is kept whoever waits: how many offers there have been and the
  // last value.
  struct State {
    std::uint64_t offers = 0;
    bool value = false;
  };
  // Waits until there have been more than `seen` offers; nullopt when stopped first. A reader
  // that was busy meanwhile sees the count jump and the last value, never loses the end of a run.
  std::optional<State> WaitNewer(std::uint64_t seen, std::stop_token stop);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int waiting_ = 0;           // readers not yet handed a value
  std::deque<bool> handed_;   // values handed to readers that have not woken yet
  State latest_;
};

}  // namespace devices
