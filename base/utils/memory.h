// The process's heap: glibc keeps up to eight arenas per core and holds freed memory, so that
// bursts of work from many threads (a pass over thousands of devices) leave the resident size
// at its peak. BoundArenas limits the arenas once at start; ReturnFreedMemory gives free pages
// back to the system after a burst.
//
// Thread-safety: BoundArenas before other threads start; ReturnFreedMemory from any thread.
#pragma once

#include <chrono>
#include <cstddef>

namespace utils {

// Limits glibc's malloc arenas to TARN_SC_MALLOC_ARENA_MAX (default 2; 0 keeps glibc's own
// rule) and fixes the size from which blocks are mapped of their own (and given back when
// freed) at TARN_SC_MALLOC_MMAP_THRESHOLD bytes (default 256 KiB; 0 keeps glibc's sliding
// one). A value that does not parse ends the process.
void BoundArenas();

// malloc_trim after a burst, at most once per TARN_SC_MALLOC_TRIM_INTERVAL (default 10s) over
// the whole process, so that a run of bursts does not spend its time trimming. True when it
// trimmed.
bool ReturnFreedMemory();

}  // namespace utils
