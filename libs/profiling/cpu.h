// The processor profile of this process: SIGPROF, driven by the process's profiling timer
// (ITIMER_PROF, processor time of all threads together), samples the interrupted thread's
// stack at `hz` per second of processor time; a collector thread moves the samples out of a
// fixed ring that the signal handler fills without locks or allocations. Stop writes the
// profile in the pprof format (profile.h) with the sample types samples/count and
// cpu/nanoseconds.
//
// Only one processor profile runs in the process at a time: Start while one runs fails with
// ErrCPUProfileInUse. Start and Stop may be called from any thread. The SIGPROF handler stays
// installed after the first Start (a signal still on its way after Stop is ignored); the
// process must not use SIGPROF or ITIMER_PROF for anything else.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>

#include "base/errors/errors.h"

namespace profiling {

inline const errors::Sentinel ErrCPUProfileInUse{"cpu profiling already in use"};

errors::Status StartCPUProfile(int hz = 100);
// Ends the running profile and returns it (gzip-compressed protocol buffer).
errors::Result<std::string> StopCPUProfile();
// Start, wait the duration (a stop requested on the token ends the wait early), Stop.
errors::Result<std::string> CPUProfile(std::chrono::nanoseconds duration,
                                       std::stop_token stop = {});

}  // namespace profiling
