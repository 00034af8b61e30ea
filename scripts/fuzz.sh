#!/usr/bin/env bash
# Builds the fuzz targets (clang, ASan+UBSan, in build-fuzz/) and runs them.
#
#   scripts/fuzz.sh --ci                  every target for a fixed number of
#                                         inputs from its seed corpus (CI)
#   scripts/fuzz.sh [-t SECONDS] [NAME...]  the named targets (default: all)
#                                         for SECONDS each (default 300),
#                                         keeping what they learn in
#                                         build-fuzz/corpus/NAME
#
# Targets run JOBS at a time (default: all cores). Prints, per target, the
# inputs run, the time, the coverage reached and the result; an input that
# breaks a target is kept in build-fuzz/findings/NAME/ and the script fails.
# FUZZ_RUNS sets the inputs per target of --ci (default 50000).
set -euo pipefail
cd "$(dirname "$0")/.."

ci=false
seconds=300
names=()
while (($#)); do
  case "$1" in
    --ci) ci=true ;;
    -t) seconds=$2; shift ;;
    -h|--help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) names+=("$1") ;;
  esac
  shift
done

jobs=${JOBS:-$(nproc)}
out=build-fuzz
CC=clang-16 CXX=clang++-16 cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLUNBRIDGE_FUZZ=ON -DLUNBRIDGE_TESTS=OFF -DLUNBRIDGE_STATIC_DEPS=OFF >/dev/null
cmake --build "$out" -j "$jobs" --target fuzz_targets

if ((${#names[@]} == 0)); then
  for f in "$out"/fuzz/*_fuzz; do
    n=$(basename "$f")
    names+=("${n%_fuzz}")
  done
fi

logs=$out/logs
rm -rf "$logs"
mkdir -p "$logs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:symbolize=1
export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-16/bin/llvm-symbolizer
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

run_one() {
  local name=$1 bin=$out/fuzz/${1}_fuzz seeds=fuzz/corpus/$1 work findings=$out/findings/$1
  if [ ! -x "$bin" ]; then
    echo "no such fuzz target: $name" >"$logs/$name.log"
    echo 2 >"$logs/$name.rc"
    return
  fi
  mkdir -p "$findings"
  local args=(-artifact_prefix="$findings/" -timeout=10 -rss_limit_mb=2560 -print_final_stats=1)
  [ -f "fuzz/$name.dict" ] && args+=(-dict="fuzz/$name.dict")
  if $ci; then
    # New inputs go to a scratch directory: the committed seeds stay as
    # they are, and a fixed seed makes the run repeatable.
    work=$(mktemp -d)
    args+=(-runs="${FUZZ_RUNS:-50000}" -seed=1)
  else
    work=$out/corpus/$name
    mkdir -p "$work"
    args+=(-max_total_time="$seconds" -max_len="${FUZZ_MAX_LEN:-131072}")
  fi
  local start end rc=0
  start=$(date +%s.%N)
  "$bin" "${args[@]}" "$work" "$seeds" >"$logs/$name.log" 2>&1 || rc=$?
  end=$(date +%s.%N)
  echo "$rc" >"$logs/$name.rc"
  echo "$start $end" >"$logs/$name.time"
  if $ci; then rm -rf "$work"; fi
}

for name in "${names[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
  run_one "$name" &
done
wait

failed=0
total_runs=0
printf '%-14s %10s %9s %9s %8s  %s\n' target inputs seconds coverage corpus result
for name in "${names[@]}"; do
  rc=$(cat "$logs/$name.rc")
  log=$logs/$name.log
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2 || true)
  corp=$(grep -o 'corp: [0-9]*' "$log" | tail -1 | cut -d' ' -f2 || true)
  secs=-
  if [ -f "$logs/$name.time" ]; then
    read -r start end <"$logs/$name.time"
    secs=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')
  fi
  result=ok
  if [ "$rc" != 0 ]; then
    result="FAILED (exit $rc; input in $out/findings/$name/, log in $log)"
    failed=1
  fi
  total_runs=$((total_runs + ${runs:-0}))
  printf '%-14s %10s %9s %9s %8s  %s\n' "$name" "${runs:--}" "$secs" "${cov:--}" "${corp:--}" "$result"
done
echo "fuzz: ${#names[@]} targets, $total_runs inputs"
if ((failed)); then
  for name in "${names[@]}"; do
    [ "$(cat "$logs/$name.rc")" = 0 ] || { echo "---- $name"; tail -40 "$logs/$name.log"; }
  done
  exit 1
fi
