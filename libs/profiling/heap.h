// The heap profile of this process: the C++ allocations (operator new and delete, replaced
// here; they allocate with malloc, so the allocator itself stays glibc's) are sampled on
// average once every SampleRate bytes, each sample with its stack. HeapProfile writes the
// sampled allocations in the pprof format (profile.h) with the sample types
// alloc_objects/count, alloc_space/bytes (since the start) and inuse_objects/count,
// inuse_space/bytes (not yet freed), scaled up from the samples as pprof readers expect.
// Memory from malloc called directly (C libraries) is not in it. In builds with
// AddressSanitizer the operators are not replaced and the profile has no samples.
//
// Thread-safety: all functions may be called from any thread.
#pragma once

#include <cstddef>
#include <string>

#include "base/errors/errors.h"

namespace profiling {

inline constexpr std::size_t kDefaultHeapSampleRate = 512 * 1024;

// The mean distance in bytes between two samples; 0 stops sampling new allocations.
void SetHeapSampleRate(std::size_t bytes);
std::size_t HeapSampleRate();

errors::Result<std::string> HeapProfile();

}  // namespace profiling
