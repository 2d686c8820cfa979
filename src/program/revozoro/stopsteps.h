// The stop stack: every start-up step that starts a component pushes that component's stop, and
// the shutdown unwinds the stack, so the stops run in the reverse of the start order by
// construction. The stops run in order on a thread of their own, so that the caller can give
// up on them at the deadline and name what had not ended.
//
//   auto engine = s.stops.Own("policy engine", std::make_shared<policy::Handler>(...),
//                             [](policy::Handler& h) { h.Stop(); });
//
// Two kinds of entry stand apart from the plain order:
// - intakes (a listener that lets new work in) close before any other stop, the last opened
//   first, so that nothing new comes in while the components end;
// - Own keeps a component that only its own step uses until its stop has run, then drops it;
//   Hold does the same for a handle that later steps read. Should anything still hold one of
//   them once the whole stack has unwound (an ownership cycle), StillHeld names it: its threads
//   may still run.
// Push and Own are for the start-up's thread; Run is called once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "base/text/text.h"

namespace revozoro {

class StopStack {
 public:
  StopStack() = default;
  // Waits for a stop still running: the process leaves before that when Run named any.
  ~StopStack() {
    if (runner_.joinable()) runner_.join();
  }
  StopStack(const StopStack&) = delete;
  StopStack& operator=(const StopStack&) = delete;

  void Push(std::string name, std::function<void()> stop) {
    stops_.push_back({std::move(name), std::move(stop)});
  }
  void PushIntake(std::string name, std::function<void()> close) {
    intakes_.push_back({std::move(name), std::move(close)});
  }
  // Pushes stop(*p) (none: only the drop) and returns p; the stack's reference goes with the
  // stop.
  template <class T>
  std::shared_ptr<T> Own(std::string name, std::shared_ptr<T> p,
                         std::type_identity_t<std::function<void(T&)>> stop = {}) {
    if (!p) return p;
    held_.emplace_back(name, std::weak_ptr<const void>(p));
    Push(std::move(name), [p, stop = std::move(stop)]() mutable {
      if (stop) stop(*p);
      p.reset();
    });
    return p;
  }
  // The same for a handle that later steps read (a member of the start-up's handles): its stop,
  // then the handle is dropped, here in the stack. The handle must outlive the stack's Run.
  template <class T>
  void Hold(std::string name, std::shared_ptr<T>& handle,
            std::type_identity_t<std::function<void(T&)>> stop = {}) {
    if (!handle) return;
    held_.emplace_back(name, std::weak_ptr<const void>(handle));
    Push(std::move(name), [&handle, stop = std::move(stop)] {
      if (handle && stop) stop(*handle);
      handle.reset();
    });
  }

  // Empties a handle that later steps read and that runs nothing itself (a route), here in the
  // stack, so that what it refers to goes at its own place.
  template <class T>
  void Clear(std::string name, T& handle) {
    Push(std::move(name), [&handle] { handle = T{}; });
  }

  // Runs the intakes and then the stops, once, the last pushed first. The names of those that
  // had not ended by the deadline, the running one first; none when all ended.
  std::vector<std::string> Run(std::chrono::nanoseconds deadline) {
    std::vector<Entry> order(intakes_.rbegin(), intakes_.rend());
    order.insert(order.end(), stops_.rbegin(), stops_.rend());
    intakes_.clear();
    stops_.clear();
    std::unique_lock l(mu_);
    order_ = std::move(order);
    runner_ = std::thread([this] {
      for (std::size_t i = 0;; ++i) {
        std::function<void()> run;
        std::string name;
        {
          std::lock_guard g(mu_);
          if (i == order_.size()) return;
          run = std::move(order_[i].run);
          name = order_[i].name;
        }
        // Ends before the next: one entry's stop may rely on an earlier one's. A stop that
        // takes a while is logged, so that a slow stop shows where its time went.
        const auto start = std::chrono::steady_clock::now();
        run();
        if (const auto took = std::chrono::steady_clock::now() - start; took >= kSlowStop)
          logging::Infof("Stopping {} took {}", name, text::FormatDuration(took));
        std::lock_guard g(mu_);
        ++ended_;
        cv_.notify_all();
      }
    });
    if (cv_.wait_for(l, deadline, [this] { return ended_ == order_.size(); })) {
      l.unlock();
      runner_.join();
      return {};
    }
    std::vector<std::string> late;
    for (std::size_t i = ended_; i < order_.size(); ++i) late.push_back(order_[i].name);
    return late;
  }

  // What Own was given and something still holds. Meaningful once Run has returned no names.
  std::vector<std::string> StillHeld() const {
    std::vector<std::string> names;
    for (const auto& [name, w] : held_)
      if (!w.expired()) names.push_back(name);
    return names;
  }

 private:
  static constexpr std::chrono::seconds kSlowStop{1};
  struct Entry {
    std::string name;
    std::function<void()> run;
  };
  std::vector<Entry> intakes_;
  std::vector<Entry> stops_;
  std::vector<std::pair<std::string, std::weak_ptr<const void>>> held_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> order_;
  std::size_t ended_ = 0;
  std::thread runner_;
};

// The stop's deadline counts from the request. The shutdown gets what is left of it; should the
// process still be here a second after it (a start-up step that does not see the stop, or a
// stop that hangs past its own deadline), `leave` runs on this thread, and must not return.
class StopBackstop {
 public:
  using Leave = std::function<void(bool shutdownBegun)>;
  StopBackstop(std::stop_token stop, std::chrono::nanoseconds deadline, Leave leave)
      : deadline_(deadline),
        leave_(std::move(leave)),
        thread_([this, stop](std::stop_token own) { watch(stop, own); }) {}
  StopBackstop(const StopBackstop&) = delete;
  StopBackstop& operator=(const StopBackstop&) = delete;
  ~StopBackstop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

  // What is left of the deadline once the shutdown begins; the whole of it before a request.
  std::chrono::nanoseconds BeginShutdown() {
    std::lock_guard l(mu_);
    begun_ = true;
    if (!asked_) return deadline_;
    const auto left = *asked_ + deadline_ - std::chrono::steady_clock::now();
    return left > std::chrono::nanoseconds::zero() ? left : std::chrono::nanoseconds::zero();
  }

 private:
  void watch(std::stop_token stop, std::stop_token own) {
    {
      // Registered before the lock is taken: a stop already asked for runs it at once, here.
      std::stop_callback wake(stop, [this] {
        std::lock_guard g(mu_);
        cv_.notify_all();
      });
      std::unique_lock l(mu_);
      if (!cv_.wait(l, own, [&] { return stop.stop_requested(); })) return;
    }
    std::unique_lock l(mu_);
    asked_ = std::chrono::steady_clock::now();
    if (cv_.wait_for(l, own, deadline_ + std::chrono::seconds(1), [] { return false; }) ||
        own.stop_requested())
      return;
    const bool begun = begun_;
    l.unlock();
    leave_(begun);
  }

  const std::chrono::nanoseconds deadline_;
  Leave leave_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<std::chrono::steady_clock::time_point> asked_;
  bool begun_ = false;
  std::jthread thread_;  // last: started once the members it uses are set
};

}  // namespace revozoro
