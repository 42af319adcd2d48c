#!/usr/bin/env bash
# What CI runs: installs what is missing, then builds warning-clean and runs every test through
# the workflow presets of CMakePresets.json: the Linux build instrumented with AddressSanitizer +
# UndefinedBehaviorSanitizer and every Linux test on it (the window and the page in real engines,
# the fuzz corpora replayed and the staging invariant's fixed scenarios; the first sanitizer report
# fails its test), the Debian package (the optimised build) and its checkers, the Windows
# cross-build under Wine (served by the Linux build's orvex-devserve, so it comes after it), a
# short run of every fuzz target, and the tests of the code that runs threads of its own under
# ThreadSanitizer. scripts/ci-hardening.sh runs longer fuzzing and the whole suite under
# ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
export ORVEX_WERROR=ON

step() { printf '\n==== %s (%s)\n' "$1" "$(date +%T)"; }

step "Linux build and tests under AddressSanitizer + UndefinedBehaviorSanitizer"
cmake --workflow --preset asan

step "Debian package: build, check, install, run, remove"
bash scripts/package-check.sh

step "Windows cross-build and tests under Wine"
cmake --workflow --preset windows

step "Fuzz targets, ${ORVEX_FUZZ_SECONDS:=5} s each"
ORVEX_FUZZ_SECONDS=$ORVEX_FUZZ_SECONDS bash scripts/ci-hardening.sh fuzz

step "Threaded code under ThreadSanitizer"
cmake --workflow --preset tsan

step "Done"
