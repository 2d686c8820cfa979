// Where another thread of this process is, as the kernel shows it: for tests that must act
// while a thread is inside a blocking wait (a poll, a read, a condition variable) rather than
// before it, without sleeping in the hope that it got there.
//
//   std::atomic<pid_t> tid{0};
//   std::jthread reader([&] { tid = testing_support::ThisThread(); sock.Read(); });
//   ASSERT_TRUE(testing_support::WaitBlocked(tid));  // inside the read now
//   sock.Close();
//
// Blocked means asleep in a system call ("S" in /proc/self/task/<tid>/stat); BlockedIn also
// names the call. A thread briefly asleep on a lock on its way to the wait counts too, so a
// test that uses this must hold whichever way the race goes: it only makes the wait the path
// taken, nearly always.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/eventually/eventually.h"

namespace testing_support {

inline pid_t ThisThread() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The thread's state letter (R, S, D, ...); 0 when the thread is gone.
inline char ThreadState(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return 0;
  // "tid (name) S ...": the name may hold spaces and parentheses, the state follows the last ')'.
  auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return 0;
  return text[close + 2];
}

// The system call the thread is asleep in; -1 when it runs or is gone.
inline long ThreadSyscall(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string first;
  if (!(in >> first) || first == "running") return -1;
  try {
    return std::stol(first);
  } catch (...) {
    return -1;
  }
}

inline bool Blocked(pid_t tid) { return tid > 0 && ThreadState(tid) == 'S'; }

inline bool BlockedIn(pid_t tid, const std::vector<long>& calls) {
  if (!Blocked(tid)) return false;
  const long nr = ThreadSyscall(tid);
  for (long c : calls) {
    if (c == nr) return true;
  }
  return false;
}

// The calls a thread waits in for a descriptor.
inline const std::vector<long>& PollCalls() {
  static const std::vector<long> calls = {
#ifdef SYS_poll
      SYS_poll,
#endif
#ifdef SYS_select
      SYS_select,
#endif
      SYS_ppoll,      SYS_pselect6, SYS_epoll_pwait,
#ifdef SYS_epoll_wait
      SYS_epoll_wait,
#endif
      SYS_recvfrom,   SYS_recvmsg,  SYS_read,        SYS_sendto, SYS_sendmsg, SYS_write};
  return calls;
}
// The call a thread waits in on a mutex, a condition variable or a semaphore.
inline const std::vector<long>& FutexCalls() {
  static const std::vector<long> calls = {SYS_futex};
  return calls;
}

// Waits (bounded) until the thread whose id lands in tid is asleep in one of calls (any call
// when empty).
inline bool WaitBlocked(const std::atomic<pid_t>& tid, const std::vector<long>& calls = {},
                        std::chrono::milliseconds limit = kEventuallyLimit) {
  return Eventually(
      [&] {
        const pid_t t = tid.load();
        return calls.empty() ? Blocked(t) : BlockedIn(t, calls);
      },
      limit);
}

}  // namespace testing_support
