// The one way the process restarts: optionally put a new executable in place of the running
// one, then end at once with exit code 0; the service manager ("Restart=always") starts it
// again. Nothing is cleaned up and the logger is not closed, so queued log lines may be lost.
// May be called from any thread; the first call ends the process, later ones wait for that.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

namespace restart {

// new_executable: a file to rename over the running executable (mode 0700 afterwards), or "".
// Any failure on the way is fatal.
[[noreturn]] void MustRestartService(const std::string& new_executable);

// Waits the duration, then MustRestartService("").
[[noreturn]] void MustRestartServiceWithTimeout(std::chrono::nanoseconds wait);
// The same, except that a stop requested on the token during the wait ends the wait: it then
// returns without restarting, and the caller goes on with the stop (the process is ending).
void MustRestartServiceWithTimeout(std::chrono::nanoseconds wait, std::stop_token stop);

namespace testhooks {
// Replace how the process waits and how it ends (tests flush their log sinks before ending).
void SetSleep(std::function<void(std::chrono::nanoseconds)> sleep);
void SetExit(std::function<void(int)> exit);
}  // namespace testhooks

}  // namespace restart
