#!/usr/bin/env bash
# What CI runs: installs what is missing, then builds warning-clean and runs every test through
# the workflow presets of CMakePresets.json: the Linux build (with the window and the page in real
# engines), the Debian package and its checkers, the Windows cross-build under Wine (served by the
# Linux build's orvex-devserve, so it comes after it), and the service and bridge tests under
# ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
export ORVEX_WERROR=ON

step() { printf '\n==== %s\n' "$*"; }

step "Linux build and tests"
cmake --workflow --preset default

step "Debian package: build, check, install, run, remove"
bash scripts/package-check.sh

step "Windows cross-build and tests under Wine"
cmake --workflow --preset windows

step "Service and bridge tests under ThreadSanitizer"
cmake --workflow --preset tsan
