#!/usr/bin/env bash
# Makes the Wine prefix that the Windows tests run in (once; later runs reuse it).
set -euo pipefail
prefix=$1
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$prefix/system.reg" ]; then
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w || true
fi
test -f "$prefix/system.reg"
