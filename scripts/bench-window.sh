#!/usr/bin/env bash
# Builds the launcher and the window benchmark optimised and runs it: the launcher's window beside
# a bare web view (WebKitGTK's MiniBrowser) of the same staged page, with its animations on and
# off, GL compositing off and on: time from exec to the page, idle CPU shown and minimised, memory
# of each with its WebKit processes, on an Xvfb of its own, as one table with the ratio to the
# floor. Extra arguments go to the benchmark (--runs N, --settle SECONDS, --idle SECONDS,
# --env NAME=VALUE, --launcher-only, --minibrowser PATH).
# ORVEX_BENCH_BUILD names the build folder (default build/bench).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${ORVEX_BENCH_BUILD:-build/bench}
cmake --preset bench -B "$build" >/dev/null
cmake --build "$build" --target orvex-window-bench orvex-launcher -j 2
"$build/bench/orvex-window-bench" --launcher "$build/src/orvex-launcher" --page "$build/page" "$@"
