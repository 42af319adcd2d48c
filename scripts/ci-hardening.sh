#!/usr/bin/env bash
# Hardening beyond CI, by hand: beside scripts/test.sh (which runs the fuzz step itself, at 5 s a target,
# and ThreadSanitizer over the threaded code's tests): a bounded slice of every fuzz target, the
# Linux suite under AddressSanitizer + UndefinedBehaviorSanitizer (the window's tests without leak
# checks), and the Linux suite under ThreadSanitizer (the window's tests aside). Any sanitizer
# report fails its test (halt_on_error), so the stage passes only with zero reports. The page's
# engine tests run JavaScript only and are left to scripts/test.sh.
#
#   scripts/ci-hardening.sh [fuzz] [asan] [tsan]      no argument: all three, in this order
#
# ORVEX_FUZZ_SECONDS bounds each fuzz target (default 20). The staging invariant runs its fixed
# seeds inside both sanitizer suites; scripts/invariant.sh runs many more.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
export ORVEX_WERROR=ON
jobs=$(nproc)
steps=("$@")
((${#steps[@]})) || steps=(fuzz asan tsan)

step() { printf '\n==== %s\n' "$*"; }

fuzz() {
  step "Fuzz targets, ${ORVEX_FUZZ_SECONDS:-20} s each on their corpus"
  ORVEX_BUILD_JOBS=$jobs bash scripts/fuzz.sh "${ORVEX_FUZZ_SECONDS:-20}"
}

asan() {
  step "The Linux suite under AddressSanitizer + UndefinedBehaviorSanitizer"
  cmake --preset asan
  cmake --build --preset asan -j "$jobs"
  ctest --preset asan-suite
  ctest --preset asan-window
}

tsan() {
  # Every test executable but five pure ones starts threads (the loopback HTTPS server, the
  # service's tasks, the log and wait tests, the output readers of the whole-program tests), and
  # the five take a second: the whole suite runs, so no list of threaded tests can fall behind.
  step "The Linux suite under ThreadSanitizer"
  cmake --preset tsan
  cmake --build --preset tsan-suite -j "$jobs"
  ctest --preset tsan-suite
}

for s in "${steps[@]}"; do
  case $s in
    fuzz | asan | tsan)
      started=$SECONDS
      "$s"
      printf '==== %s: %d s\n' "$s" $((SECONDS - started))
      ;;
    *) echo "unknown step: $s (fuzz, asan, tsan)" >&2; exit 2 ;;
  esac
done
