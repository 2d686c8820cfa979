#!/usr/bin/env bash
# The whole suite on an AddressSanitizer + UndefinedBehaviorSanitizer Debug build, then the
# count of sanitizer reports. The controller's own reports reach the suite through the
# end-to-end stop helpers, which fail a test on any report in its standard error.
#   scripts/sanitize.sh [build dir] [jobs] [ctest arguments...]
# SANITIZE_FLAGS adds compile flags; SANITIZE_LDFLAGS replaces the debug-section compression at
# link (a Debug build of the tree is large: SANITIZE_FLAGS=-g0 leaves the debug information out).
# SANITIZE_BUILD_ONLY=1 stops after the build;
# SANITIZE_TARGETS builds only those targets (e.g. the executable and the end-to-end tests).
set -uo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-sanitize}
jobs=${2:-8}
shift 2 2>/dev/null || shift $#
flags="-fsanitize=address,undefined -fno-omit-frame-pointer -gz ${SANITIZE_FLAGS:-}"
ldflags="-fsanitize=address,undefined ${SANITIZE_LDFLAGS--Wl,--compress-debug-sections=zlib}"
# The flags follow -g, so that SANITIZE_FLAGS=-g1 takes effect.
# Thin archives: the Debug objects are large enough without a second copy in every library.
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  "-DCMAKE_CXX_ARCHIVE_CREATE=<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>" \
  "-DCMAKE_C_ARCHIVE_CREATE=<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>" \
  -DCMAKE_C_FLAGS_DEBUG="-g $flags" -DCMAKE_CXX_FLAGS_DEBUG="-g $flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" >/dev/null || exit 1
cmake --build "$dir" -j "$jobs" ${SANITIZE_TARGETS:+--target $SANITIZE_TARGETS} || exit 1
[ "${SANITIZE_BUILD_ONLY:-}" = 1 ] && exit 0
# Leaks are left to a run of their own: the suite's question is memory used after it went.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:halt_on_error=1:detect_stack_use_after_return=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
(cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 1800 "$@")
rc=$?
log="$dir/Testing/Temporary/LastTest.log"
asan=$(grep -c "ERROR: AddressSanitizer" "$log" 2>/dev/null)
ubsan=$(grep -c "runtime error: " "$log" 2>/dev/null)
echo "sanitizer reports: AddressSanitizer ${asan:-0}, UndefinedBehaviorSanitizer ${ubsan:-0} (in $log)"
[ "$rc" -eq 0 ] && [ "${asan:-0}" -eq 0 ] && [ "${ubsan:-0}" -eq 0 ]
