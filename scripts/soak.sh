#!/usr/bin/env bash
# Runs the soak test: two windows in a call with media for N minutes (default 10), printing the
# resident memory each minute and its growth per minute.
#   scripts/soak.sh [minutes]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${GLW_BUILD_DIR:-$root/build}
minutes=${1:-10}
GLW_WERROR=${GLW_WERROR:-ON} "$root/scripts/build.sh" >/dev/null
# QtTest's watchdog ends a test function after 5 minutes unless told otherwise.
export QTEST_FUNCTION_TIMEOUT=$(((minutes + 5) * 60 * 1000))
export GLW_SOAK_MINUTES=$minutes QT_QPA_PLATFORM=offscreen DBUS_SESSION_BUS_ADDRESS=disabled:
export GLW_BUILD_DIR=$build GLW_SOURCE_DIR=$root
log=$build/soak.log
"$build/tests/test_soak" >"$log" 2>&1 && status=0 || status=$?
grep -E '^(minute|growth)|^(PASS|FAIL|Totals)' "$log" || true
[ $status -eq 0 ] || echo "soak failed: see $log" >&2
exit $status
