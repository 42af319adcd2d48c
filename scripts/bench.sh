#!/usr/bin/env bash
# Builds the benchmarks optimised and runs them. Extra arguments go to the staging benchmark
# (--scale F shrinks the client, --work DIR picks the folder it stages in).
# ORVEX_BENCH_BUILD names the build folder (default build/bench).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${ORVEX_BENCH_BUILD:-build/bench}
cmake --preset bench -B "$build" >/dev/null
cmake --build "$build" --target orvex-stage-bench orvex-devserve -j "$(nproc)"
"$build/bench/orvex-stage-bench" --devserve "$build/tools/orvex-devserve" --pki "$build/pki" "$@"
