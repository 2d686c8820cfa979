/*
 * Swaps the executable if asked and ends the process. The wait and the exit are function objects
 * that the test hooks overwrite without a lock, so they must be set before other threads use them.
 * Both timed variants wait through the first, then hand over to MustRestartService.
 */
#include "restart/restart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/log/log.h"
#include "base/utils/utils.h"
#include "pkg/systemenv/systemenv.h"

namespace restart {

namespace {

// True when the wait ran its full length.
std::function<bool(std::stop_token, std::chrono::nanoseconds)>& SleepFn() {
  static std::function<bool(std::stop_token, std::chrono::nanoseconds)> fn = utils::Sleep;
  return fn;
}

std::function<void(int)>& ExitFn() {
  static std::function<void(int)> fn = [](int code) { ::_exit(code); };
  return fn;
}

// Held by the first restart until the process is gone.
std::mutex restart_lock;

}  // namespace

void MustRestartService(const std::string& new_executable) {
  // Never unlocked, so a second caller cannot rename or exit halfway through the first one's swap.
  restart_lock.lock();
  if (!new_executable.empty()) {
    logging::Infof("About to restart service with new binary: {}", new_executable);
  } else {
    logging::Infof("About to restart service.");
  }
  auto self = systemenv::ExecutablePath();
  if (!self) logging::Panicf("{}", self.error().Message());
  if (!new_executable.empty()) {
    // Works only within one file system; a new binary on another one makes rename fail, which is
    // fatal.
    if (::rename(new_executable.c_str(), self->c_str()) != 0) {
      logging::Panicf("rename {} {}: {}", new_executable, *self, std::strerror(errno));
    }
    if (::chmod(self->c_str(), 0700) != 0) {
      logging::Panicf("chmod {}: {}", *self, std::strerror(errno));
    }
  }
  // _exit does not flush stdio buffers.
  std::fflush(stdout);
  // A replaced exit function may return; the _exit below still keeps the noreturn promise.
  ExitFn()(0);
  ::_exit(0);
}

void MustRestartServiceWithTimeout(std::chrono::nanoseconds wait) {
  (void)SleepFn()(std::stop_token{}, wait);
  MustRestartService("");
}

void MustRestartServiceWithTimeout(std::chrono::nanoseconds wait, std::stop_token stop) {
  if (!SleepFn()(stop, wait)) return;
  MustRestartService("");
}

namespace testhooks {
void SetSleep(std::function<void(std::chrono::nanoseconds)> sleep) {
  SleepFn() = [sleep = std::move(sleep)](std::stop_token, std::chrono::nanoseconds d) {
    sleep(d);
    return true;
  };
}
void SetExit(std::function<void(int)> exit) { ExitFn() = std::move(exit); }
}  // namespace testhooks

}  // namespace restart
