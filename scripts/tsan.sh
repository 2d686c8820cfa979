#!/usr/bin/env bash
# The tests of the concurrent packages on a ThreadSanitizer build (-O1, line tables only, its
# own build directory), then the count of ThreadSanitizer reports, in all and by executable;
# fails on any.
#   scripts/tsan.sh [build dir] [jobs] [ctest arguments...]
# TSAN_TARGETS replaces the list of test executables below; TSAN_FLAGS adds compile flags;
# TSAN_BUILD_ONLY=1 stops after the build. TSAN_OPTIONS replaces the defaults (the suppressions
# of scripts/tsan.supp: the synchronisation of libraries built without the sanitizer).
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
# shellcheck source=scripts/sanitizer.sh
. scripts/sanitizer.sh
sanitizer_args build-tsan 6 "$@"
# The entity store and its followers, the pools and the scheduler, the HTTP server and client,
# the policy engine, the deployer, the task engine, remote access, metadata events, metrics.
targets=${TSAN_TARGETS:-"eventsource_test devicemodel_test base_utils_test pkg_batching_test
  http_test httpclient_test pkg_httpnet_test
  policy_test devicesoftwaredeployer_test devicesoftwaredeployer_desired_test
  devicesoftwaredeployer_firmwaredeployment_test devicesoftwaredeployer_applications_test
  devicesoftwaredeployer_deviceinfoprovider_test devicesoftwaredeployer_devicesoftwarestorage_test
  tasks_engine_test
  remoteaccess_test remoteaccess_deviceports_test remoteaccess_edgelink_test remoteaccess_log_test
  remoteaccess_signalingservice_test remoteaccess_target_test remoteaccess_webrtcproxy_test
  remoteaccess_webrtcsignaling_test
  metadataevents_test metadataevents_httpnet_test metadataevents_jwtsigner_test
  metadataevents_metadata_test metadataevents_stream_test metadataevents_topics_test
  metrics_apigw_test metrics_chunker_test metrics_corecollector_test metrics_device_test
  metrics_metricscollector_test metrics_service_test metrics_servicemetrics_test
  metrics_workunit_test tarnmetricservice_test"}
flags="-O1 -g1 -fsanitize=thread -fno-omit-frame-pointer ${TSAN_FLAGS:-}"
sanitizer_configure "$dir" "$flags" -fsanitize=thread || exit 1
# shellcheck disable=SC2086
sanitizer_build "$dir" "$jobs" $targets || exit 1
[ "${TSAN_BUILD_ONLY:-}" = 1 ] && exit 0
# Every report counts (halt_on_error would hide the ones after the first); a report also fails
# its test through the exit code.
export TSAN_OPTIONS=${TSAN_OPTIONS:-suppressions=$PWD/scripts/tsan.supp:exitcode=66:second_deadlock_stack=1:history_size=4}
# The executables not in the list are not built: CTest names each such one <target>_NOT_BUILT.
# The tree's layer and format checks are no test of concurrency.
sanitizer_ctest "$dir" "$jobs" -E '_NOT_BUILT$|^Check(Layers|Format)\.' "${ctest_args[@]}"
rc=$?
tsan=$(sanitizer_count "$log" "WARNING: ThreadSanitizer")
sanitizer_by_executable "$log" "WARNING: ThreadSanitizer"
echo "ThreadSanitizer reports: $tsan in $(sanitizer_tests "$log") tests (in $log)"
[ "$rc" -eq 0 ] && [ "$tsan" -eq 0 ]
