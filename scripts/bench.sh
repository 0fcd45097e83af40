#!/usr/bin/env bash
# Builds and runs every benchmark, then prints one table of their headline figures (the
# TABLE lines each prints). Arguments name benchmarks to run (e.g. bench_media); default all.
# Each benchmark's whole output is kept in $build/bench/<name>.log.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${GLW_BUILD_DIR:-$root/build}
GLW_WERROR=${GLW_WERROR:-ON} "$root/scripts/build.sh" -DGLW_BUILD_BENCH=ON >/dev/null
mkdir -p "$build/bench"

if [ $# -gt 0 ]; then
  benches=("$@")
else
  # bench_plain_window is the baseline window bench_call_costs starts; alone it runs until closed.
  mapfile -t benches < <(sed -n 's/^.*add_executable(\(bench_[a-z_]*\) .*$/\1/p; s/^foreach(bench \(.*\))$/\1/p' \
    "$root/bench/CMakeLists.txt" | tr ' ' '\n' | grep -vx bench_plain_window | sort -u)
fi

export QT_QPA_PLATFORM=offscreen DBUS_SESSION_BUS_ADDRESS=disabled:
status=0
for b in "${benches[@]}"; do
  exe=$build/bench/$b
  [ -x "$exe" ] || { echo "$b: not built" >&2; status=1; continue; }
  echo "running $b ..." >&2
  "$exe" >"$build/bench/$b.log" 2>"$build/bench/$b.err" || { echo "$b failed (see $build/bench/$b.err)" >&2; status=1; }
done

{
  printf 'benchmark\tfigure\tvalue\tbaseline\tratio\ttarget\n'
  for b in "${benches[@]}"; do
    grep -h $'^TABLE\t' "$build/bench/$b.log" 2>/dev/null | cut -f2- || true
  done
} | awk -F'\t' '
  { for (i = 1; i <= NF; i++) { cell[NR, i] = $i; if (length($i) > w[i]) w[i] = length($i) } n[NR] = NF }
  END { for (r = 1; r <= NR; r++) { line = ""; for (i = 1; i <= n[r]; i++) line = line sprintf("%-" w[i] "s  ", cell[r, i]); sub(/ +$/, "", line); print line } }'
exit $status
