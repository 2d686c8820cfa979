// The end-of-discovery signal of the inventory: the discovery loop offers false when a full
// discovery starts and true when it has ended; an offer reaches only a reader that waits at
// that moment and is otherwise dropped, so a slow reader never holds the loop up. The latest
// offer is also kept, and published to followers (ObserveLatest), which hold no thread.
// Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "eventsource/observable.h"

namespace devices {

class DiscoverDone {
 public:
  // Hands the value to one waiting reader; dropped when none waits.
  void Offer(bool value);
  // Waits for the next offered value; nullopt when stopped first.
  std::optional<bool> Wait(std::stop_token stop);

  // The latest offer, which is kept whoever waits: how many offers there have been and the
  // last value. A follower that was busy sees the count jump and the last value.
  struct State {
    std::uint64_t offers = 0;
    bool value = false;
  };
  // The latest offer and a stream of every later one, taken together: the stream starts right
  // after that offer. Publishing never waits for a reader of the stream.
  std::pair<State, eventsource::Stream<State>> ObserveLatest();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int waiting_ = 0;          // readers not yet handed a value
  std::deque<bool> handed_;  // values handed to readers that have not woken yet
  State latest_;
  eventsource::Property<State> offers_;  // published under mu_, in offer order
};

}  // namespace devices
