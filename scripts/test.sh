#!/usr/bin/env bash
# Installs what is missing, builds warning-clean, and runs every test: the Linux build (with the
# window and the page in real engines), the Debian package and its checkers, the Windows
# cross-build under Wine, and the service and bridge tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
export ORVEX_WERROR=ON
jobs=$(nproc)

step() { printf '\n==== %s\n' "$*"; }

step "Linux build and tests"
cmake --preset default
cmake --build --preset default -j "$jobs"
ctest --preset default

step "Debian package: build, check, install, run, remove"
bash scripts/package-check.sh

step "Windows cross-build and tests under Wine"
cmake --preset windows
cmake --build --preset windows -j "$jobs"
ctest --preset windows

step "Service and bridge tests under ThreadSanitizer"
cmake --preset tsan
cmake --build --preset tsan -j "$jobs" --target app_test app_play_test bridge_test orvex-launcher orvex-publish orvex-devserve fakegame
# GLib's own locks are invisible to ThreadSanitizer in the uninstrumented system libraries.
TSAN_OPTIONS="suppressions=$(pwd)/tests/tsan.supp halt_on_error=1" \
  ctest --preset tsan -R '^(AppTest|PlayTest|BridgeTest|DeliveryQueueTest)\.'
