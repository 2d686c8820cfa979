// Thread names, so that a census of the process's threads (ps -L, top -H,
// /proc/PID/task/*/comm) says whose each thread is.
#pragma once

#include <string_view>

namespace utils {

// Names the calling thread: the first 15 bytes of name (the kernel's limit).
void SetThreadName(std::string_view name);

}  // namespace utils
