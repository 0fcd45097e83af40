#!/usr/bin/env bash
# Runs the test suite under the sanitizers, each build in its own folder.
#   scripts/sanitize.sh asan [ctest args]  AddressSanitizer + UBSan, the whole suite
#   scripts/sanitize.sh tsan [ctest args]  ThreadSanitizer, the whole suite
#   scripts/sanitize.sh                    both
# Any report fails the test that printed it: the sanitizers halt on the first one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${GLW_JOBS:-$(nproc 2>/dev/null || echo 2)}
which=${1:-all}
[ $# -gt 0 ] && shift

build_and_test() { # <build dir> <cmake option> [ctest args]
  local build=$1 option=$2
  shift 2
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGLW_WERROR=ON \
    "$option" -DGLW_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build" -j "$jobs"
  (cd "$build" && ctest --output-on-failure --timeout 900 -j "$jobs" "$@")
}

status=0
if [ "$which" = asan ] || [ "$which" = all ]; then
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1} \
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    build_and_test "${GLW_ASAN_BUILD_DIR:-$root/build-asan}" -DGLW_SANITIZE=ON "$@" || status=1
fi
if [ "$which" = tsan ] || [ "$which" = all ]; then
  # Qt, PulseAudio, D-Bus and GLib are not built with TSan: the accesses of the calls they make
  # are not checked, their locking still counts (tests/tsan.supp says why), and a race in our
  # own code fails its test. Some tests run a child of the test process that starts threads,
  # which TSan refuses by default.
  TSAN_OPTIONS=${TSAN_OPTIONS:-suppressions=$root/tests/tsan.supp:ignore_noninstrumented_modules=1:halt_on_error=1:second_deadlock_stack=1:die_after_fork=0} \
    build_and_test "${GLW_TSAN_BUILD_DIR:-$root/build-tsan}" -DGLW_TSAN=ON "$@" || status=1
fi
exit $status
