#!/usr/bin/env bash
# Builds the launcher and the window benchmark optimised and runs it: time from exec to the page,
# idle CPU and memory of the launcher with its WebKit processes, on an Xvfb of its own. Extra
# arguments go to the benchmark (--runs N, --idle SECONDS, --env NAME=VALUE).
# ORVEX_BENCH_BUILD names the build folder (default build/bench).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${ORVEX_BENCH_BUILD:-build/bench}
cmake --preset bench -B "$build" >/dev/null
cmake --build "$build" --target orvex-window-bench orvex-launcher -j 2
"$build/bench/orvex-window-bench" --launcher "$build/src/orvex-launcher" "$@"
