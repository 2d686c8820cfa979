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
cd "$(dirname "$0")/.." || exit 1
# shellcheck source=scripts/sanitizer.sh
. scripts/sanitizer.sh
sanitizer_args build-sanitize 8 "$@"
flags="-fsanitize=address,undefined -fno-omit-frame-pointer -gz ${SANITIZE_FLAGS:-}"
ldflags="-fsanitize=address,undefined ${SANITIZE_LDFLAGS--Wl,--compress-debug-sections=zlib}"
# The flags follow -g, so that SANITIZE_FLAGS=-g1 takes effect.
sanitizer_configure "$dir" "-g $flags" "$ldflags" || exit 1
# shellcheck disable=SC2086
sanitizer_build "$dir" "$jobs" ${SANITIZE_TARGETS:-} || exit 1
[ "${SANITIZE_BUILD_ONLY:-}" = 1 ] && exit 0
# Leaks are left to a run of their own: the suite's question is memory used after it went.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:halt_on_error=1:detect_stack_use_after_return=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
sanitizer_ctest "$dir" "$jobs" "${ctest_args[@]}"
rc=$?
asan=$(sanitizer_count "$log" "ERROR: AddressSanitizer")
ubsan=$(sanitizer_count "$log" "runtime error: ")
echo "sanitizer reports: AddressSanitizer $asan, UndefinedBehaviorSanitizer $ubsan (in $log)"
[ "$rc" -eq 0 ] && [ "$asan" -eq 0 ] && [ "$ubsan" -eq 0 ]
