#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan+UBSan) and runs them side by side.
#   scripts/fuzz.sh [seconds]   run each target this long (default 600)
#   scripts/fuzz.sh --seeds     rewrite the committed seed corpus with the normal build's fuzz_seeds
# A crash, leak, time-out or out-of-memory input is copied to tests/fuzz/regressions/<target>/,
# which the normal test build replays (fuzz_<target>_replay), and the script fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
fuzz_dir=$root/tests/fuzz
targets=(packet_reader media_payload secure_stream)

if [ "${1:-}" = "--seeds" ]; then
  build=${GLW_BUILD_DIR:-$root/build}
  "$root/scripts/build.sh" >/dev/null
  QT_QPA_PLATFORM=offscreen "$build/tests/fuzz/fuzz_seeds" "$fuzz_dir/seeds"
  echo "seeds written under $fuzz_dir/seeds"
  exit 0
fi

seconds=${1:-600}
"$root/scripts/install-deps.sh" --fuzz
build=${GLW_FUZZ_BUILD_DIR:-$root/build-fuzz}
cxx=$(command -v clang++-14 || command -v clang++ || true)
cc=$(command -v clang-14 || command -v clang || true)
[ -n "$cxx" ] || { echo "clang is needed (scripts/install-deps.sh --fuzz)" >&2; exit 1; }
CC=$cc CXX=$cxx cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DGLW_FUZZ=ON -DGLW_BUILD_TESTS=OFF -DGLW_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target "${targets[@]/#/fuzz_}"

export OPENCV_LOG_LEVEL=SILENT
pids=()
for t in "${targets[@]}"; do
  corpus=$build/corpus/$t
  artifacts=$build/artifacts/$t
  mkdir -p "$corpus" "$artifacts"
  # New inputs go to the first folder only; the seeds and regressions stay as committed. The
  # decoder's warnings about broken JPEGs would cost more than the decoding: the target's own
  # output is closed, while libFuzzer's and the sanitizers' reports still reach the log.
  "$build/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
    -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$artifacts/" \
    "$corpus" "$fuzz_dir/seeds/$t" "$fuzz_dir/regressions/$t" >"$build/fuzz_$t.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  wait "${pids[$i]}" || status=1
done

for t in "${targets[@]}"; do
  log=$build/fuzz_$t.log
  echo "== $t: $(grep -E '^#[0-9]+' "$log" | tail -1)"
  grep -E 'stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$log" | sed 's/^/   /'
  for found in "$build/artifacts/$t"/*; do
    [ -e "$found" ] || continue
    cp "$found" "$fuzz_dir/regressions/$t/"
    echo "   kept $(basename "$found") in tests/fuzz/regressions/$t/ (log: $log)"
    status=1
  done
done
exit $status
