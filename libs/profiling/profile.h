// Profiles of this process in the pprof format: the gzip-compressed protocol buffer
// perftools.profiles.Profile (perftools/profiles/profile.proto), which pprof readers open
// without the executable: every address is symbolised here, in the process, with its
// function name (demangled), source file and line from the executable's and the libraries'
// own symbol tables and debug information.
//
// Thread-safety: the functions keep no shared state and may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/errors/errors.h"

namespace profiling {

// One stack and its values (one per sample type). pcs: the leaf first; callers are return
// addresses; the leaf is the interrupted instruction when leaf_exact, else a return address.
struct StackSample {
  std::vector<std::uintptr_t> pcs;
  std::vector<std::int64_t> values;
  bool leaf_exact = false;
};

struct ProfileSpec {
  std::vector<std::pair<std::string, std::string>> sample_types;  // (type, unit)
  std::pair<std::string, std::string> period_type;
  std::int64_t period = 0;
  std::int64_t time_nanos = 0;      // when the profile was taken (Unix time)
  std::int64_t duration_nanos = 0;  // how long it covers
  // Leading frames (the leaf side) whose function name starts with one of these are left out:
  // the profiler's own frames.
  std::vector<std::string> drop_leading;
};

// The gzip-compressed profile.
errors::Result<std::string> BuildProfile(const ProfileSpec& spec,
                                         const std::vector<StackSample>& samples);

// The demangled names of the functions holding the addresses in this process; "" for an
// address that no function holds.
std::vector<std::string> SymbolNames(const std::vector<std::uintptr_t>& addresses);

}  // namespace profiling
