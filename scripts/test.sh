#!/usr/bin/env bash
# What CI runs: installs what is missing, then builds warning-clean and runs every test through
# the workflow presets of CMakePresets.json: the Linux build, the Windows cross-build under Wine
# (served by the Linux build's orvex-devserve, so it comes second), and the launcher service's
# tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
export ORVEX_WERROR=ON

for workflow in default windows tsan; do
  printf '\n==== %s\n' "$workflow"
  cmake --workflow --preset "$workflow"
done
