#!/usr/bin/env bash
# Runs the staging invariant (tests/staging_invariant_linux_test.cpp) over many random
# scenarios, each with its own seed: seeds FIRST … FIRST+N−1. FIRST defaults to a fresh random
# start (CI runs seeds 1-40); the range is printed so that a run can be repeated, and a failing
# scenario names its seed: ORVEX_INVARIANT_SEEDS=<seed> replays it alone.
#
#   scripts/invariant.sh N [FIRST]        ORVEX_PRESET=asan (or tsan) runs it in that build
set -euo pipefail
cd "$(dirname "$0")/.."

count=${1:?usage: scripts/invariant.sh N [FIRST]}
first=${2:-$((((RANDOM << 15) | RANDOM) + 1000))}
last=$((first + count - 1))
preset=${ORVEX_PRESET:-default}
export ORVEX_WERROR=${ORVEX_WERROR:-ON}

cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "${ORVEX_BUILD_JOBS:-2}" --target staging_invariant_linux_test orvex-stage-helper
echo "staging invariant: seeds $first-$last"
ORVEX_INVARIANT_SEEDS="$first-$last" "build/$preset/tests/staging_invariant_linux_test" \
  --gtest_filter='StagingInvariant.*'
