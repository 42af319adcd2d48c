#!/usr/bin/env bash
# Builds the launcher and shows it working.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target orvex-launcher -j "$(nproc)"
./build/default/src/orvex-launcher --help
