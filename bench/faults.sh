#!/usr/bin/env bash
# Staging over a line with faults: builds the launcher optimised (preset bench) and runs
# bench/faults.py, a seeded series of cold headless sessions through bench/shapedproxy.py's
# FaultyLine on the bench build's content host, and prints its table. A benchmark, never a test.
#
#   bench/faults.sh [--sessions N] [--seed S] [--max-faults N] [--baseline N] [--scale F]
#                   [--rtt-ms MS] [--rate-mbit R] [--stall S] [--trickle S]
#
# The bench build's content host names the port (`cmake --preset bench -DORVEX_CONTENT_HOST=
# localhost:PORT` to move it); its own test authority's localhost certificate is the line's.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo"
build="$repo/build/bench"
work="$build/faults"

cmake --preset bench >/dev/null
cmake --build --preset bench --target orvex-launcher orvex-publish -j "${ORVEX_BENCH_JOBS:-2}" >/dev/null
host="$(sed -n 's/^ORVEX_CONTENT_HOST:[A-Z]*=//p' "$build/CMakeCache.txt")"
case "$host" in
  localhost:*) port="${host#localhost:}" ;;
  *) echo "the bench build's content host is $host, not a loopback port" >&2; exit 1 ;;
esac
exec python3 "$repo/bench/faults.py" --launcher "$build/src/orvex-launcher" --publish "$build/tools/orvex-publish" \
  --pki "$build/pki" --port "$port" --work "$work" "$@"
