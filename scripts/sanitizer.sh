# shellcheck shell=bash disable=SC2034
# Sourced by scripts/sanitize.sh and scripts/tsan.sh: the arguments, a Debug build with a
# sanitizer in its own build directory, its tests through CTest, and the count of the
# sanitizer's reports in CTest's log.

# sanitizer_args DEFAULT_DIR DEFAULT_JOBS [dir] [jobs] [ctest arguments...]: sets dir, jobs and
# ctest_args.
sanitizer_args() {
  local default_dir=$1 default_jobs=$2
  shift 2
  dir=${1:-$default_dir}
  jobs=${2:-$default_jobs}
  shift 2 2>/dev/null || shift $#
  ctest_args=("$@")
}

# sanitizer_configure DIR COMPILE_FLAGS LINK_FLAGS
# Thin archives: the Debug objects are large enough without a second copy in every library.
sanitizer_configure() {
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    "-DCMAKE_CXX_ARCHIVE_CREATE=<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>" \
    "-DCMAKE_C_ARCHIVE_CREATE=<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>" \
    -DCMAKE_C_FLAGS_DEBUG="$2" -DCMAKE_CXX_FLAGS_DEBUG="$2" \
    -DCMAKE_EXE_LINKER_FLAGS="$3" -DCMAKE_SHARED_LINKER_FLAGS="$3" >/dev/null
}

# sanitizer_build DIR JOBS [targets...]: all targets when none is named.
sanitizer_build() {
  local d=$1 j=$2
  shift 2
  if [ $# -gt 0 ]; then
    cmake --build "$d" -j "$j" --target "$@"
  else
    cmake --build "$d" -j "$j"
  fi
}

# sanitizer_ctest DIR JOBS [ctest arguments...]: CTest's exit code; sets log to its log file.
sanitizer_ctest() {
  local d=$1 j=$2
  shift 2
  log="$d/Testing/Temporary/LastTest.log"
  (cd "$d" && ctest --output-on-failure -j "$j" --timeout 1800 "$@")
}

# sanitizer_count LOG PATTERN: the number of lines of LOG with PATTERN (0 without a log).
sanitizer_count() {
  local n
  n=$(grep -c -- "$2" "$1" 2>/dev/null)
  echo "${n:-0}"
}

# sanitizer_tests LOG: the number of tests CTest ran.
sanitizer_tests() {
  sanitizer_count "$1" '^[0-9]*/[0-9]* Testing: '
}

# sanitizer_by_executable LOG PATTERN: for every test executable that CTest ran, the number of
# lines with PATTERN in its tests' output and the number of its tests.
sanitizer_by_executable() {
  awk -v pattern="$2" '
    /^[0-9]+\/[0-9]+ Testing: / { exe = ""; named = 0 }
    /^Command: / && !named {
      named = 1
      exe = $2
      gsub(/"/, "", exe)
      sub(/.*\//, "", exe)
      if (exe != "") tests[exe]++
    }
    exe != "" && index($0, pattern) { reports[exe]++ }
    END { for (e in tests) printf "  %-48s %5d reports in %4d tests\n", e, reports[e], tests[e] }
  ' "$1" 2>/dev/null | sort
}
