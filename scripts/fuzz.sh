#!/usr/bin/env bash
# Builds the fuzz preset and runs every libFuzzer target (or the named ones) for SECONDS each,
# one after another, on its committed seed corpus plus a working corpus under build/fuzz.
#
#   scripts/fuzz.sh [SECONDS] [TARGET…]     SECONDS defaults to 600; CI runs it with 20
#
# The committed corpus (tests/fuzz/corpus/TARGET) is only read; new inputs go to
# build/fuzz/work/TARGET/corpus, so a long run can be merged back on purpose:
#   build/fuzz/tests/fuzz/TARGET -merge=1 tests/fuzz/corpus/TARGET build/fuzz/work/TARGET/corpus
# A crash leaves its input in build/fuzz/work/TARGET/artifacts and fails the run. Fix it, then
# keep the input as tests/fuzz/corpus/TARGET/crash-<what it was>: every test build replays it.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-600}
(($# > 0)) && shift
export ORVEX_WERROR=${ORVEX_WERROR:-ON}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${ORVEX_BUILD_JOBS:-2}"

build=build/fuzz
# Readable stack traces in reports.
symbolizer=/usr/lib/llvm-19/bin/llvm-symbolizer
[ -x "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$symbolizer}
targets=("$@")
((${#targets[@]})) || mapfile -t targets <"$build/fuzz-targets.txt"

# The path target lays files in a scratch folder under TMPDIR; memory is quicker than disk.
[ -d /dev/shm ] && [ -w /dev/shm ] && export TMPDIR=${TMPDIR:-/dev/shm}

status=0
for target in "${targets[@]}"; do
  work=$build/work/$target
  mkdir -p "$work/corpus" "$work/artifacts"
  options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
           -artifact_prefix="$work/artifacts/")
  [ -f "tests/fuzz/$target.dict" ] && options+=(-dict="tests/fuzz/$target.dict")
  started=$(date +%s)
  if "$build/tests/fuzz/$target" "${options[@]}" "$work/corpus" "tests/fuzz/corpus/$target" >"$work/log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log")
    cov=$(grep -o 'cov: [0-9]*' "$work/log" | tail -1)
    printf '%-24s ok      %5ss  %10s runs  %s\n' "$target" "$(($(date +%s) - started))" "${runs:-?}" "$cov"
  else
    printf '%-24s FAILED  %5ss  see %s/log and %s/artifacts/\n' "$target" "$(($(date +%s) - started))" "$work" "$work"
    grep -m1 -A12 -E 'property violated|ERROR: (AddressSanitizer|libFuzzer|LeakSanitizer)|runtime error' "$work/log" || true
    status=1
  fi
done
exit $status
