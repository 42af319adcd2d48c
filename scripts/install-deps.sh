#!/usr/bin/env bash
# Installs every Debian package that building and testing the launcher needs.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git
  # libraries of the Linux build
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libfmt-dev libutf8proc-dev libglib2.0-dev
  # the window: GTK 3 and WebKitGTK, software GL for its rendering, a text face
  libgtk-3-dev libwebkit2gtk-4.1-dev libgl1-mesa-dri fonts-dejavu-core
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libcpp-httplib-dev openssl curl procps
  # the staging benchmark measures its baseline tools with GNU time
  time
  # the page's tests: headless Chromium through chromedriver, and WebKitGTK (whose library ships
  # MiniBrowser) through WebKitWebDriver under Xvfb; node for npm, which brings the audit's axe-core
  nodejs chromium chromium-driver webkit2gtk-driver libwebkit2gtk-4.1-0 xvfb xauth
  # the window tests and benchmark: their own X server, a window manager, WebDriver for WebKitGTK,
  # real input, screenshots
  xvfb xauth openbox webkit2gtk-driver xdotool imagemagick libx11-dev
  # a session bus of a test's own (the dock's and the notifications' tests), and the window's
  # accessibility tree read as assistive technology reads it: AT-SPI's bus and registry, and the
  # system Python's binding to read it with
  dbus-daemon at-spi2-core python3 python3-gi gir1.2-atspi-2.0 python3-pyatspi
  # fuzz targets (libFuzzer and the sanitizer runtimes come with clang 19; llvm 19 symbolizes reports)
  clang-19 libclang-rt-19-dev llvm-19
  # Windows cross-build and its test runner
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64
  # the icon (rendered from SVG; packed as .ico for the .exe)
  librsvg2-bin icoutils
  # the Debian package (dependencies derived by dpkg-shlibdeps, which needs file) and its checkers
  dpkg-dev file lintian desktop-file-utils appstream
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The page's accessibility audit runs axe-core from npm, pinned in tests/page/package-lock.json.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if [ ! -f "$here/../tests/page/node_modules/axe-core/axe.min.js" ]; then
  npm ci --prefix "$here/../tests/page" --no-audit --no-fund
fi
