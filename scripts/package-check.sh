#!/usr/bin/env bash
# Builds the Debian package and checks it as a user's system would take it: lintian,
# desktop-file-validate and appstreamcli on what it ships, then installs it on this machine, runs
# the installed /usr/bin/orvex-launcher --help and removes the package again.
# A package already installed on this machine is removed at the end too.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive

step() { printf '\n==== %s\n' "$*"; }
fail() { printf 'package-check: %s\n' "$*" >&2; exit 1; }

step "Build the package"
cmake --preset package
cmake --build --preset package -j "$(nproc)"
rm -f build/package/*.deb
cpack --preset package
debs=(build/package/*.deb)
[ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb in build/package, found: ${debs[*]}"
deb=$(realpath "${debs[0]}")
package=$(dpkg-deb --field "$deb" Package)
dpkg-deb --info "$deb"

work=$(mktemp -d)
installed=0
cleanup() {
  if [ "$installed" -eq 1 ]; then $SUDO apt-get purge -y -q "$package" >/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

step "lintian"
# Errors and warnings fail; what the package cannot fix is overridden in
# packaging/linux/lintian-overrides with its reason.
lintian --fail-on error,warning --info --display-info "$deb"

step "What the package ships"
dpkg-deb --extract "$deb" "$work/root"
desktop_file=$(find "$work/root/usr/share/applications" -name '*.desktop')
desktop-file-validate "$desktop_file"
echo "desktop-file-validate: $(basename "$desktop_file") is valid"
appstreamcli validate --no-net --explain "$work/root/usr/share/metainfo/"*.metainfo.xml
# The metadata together with the menu entry and the icons it points to.
appstreamcli validate-tree --no-net --explain "$work/root"
# The dependencies were derived from the executable's libraries and from its window module's.
depends=$(dpkg-deb --field "$deb" Depends)
echo "Depends: $depends"
[[ "$depends" == *libc6* ]] || fail "Depends does not name the C library: dpkg-shlibdeps did not run"
[[ "$depends" == *libwebkit2gtk-4.1-0* ]] || fail "Depends does not name WebKitGTK: the window module was left out"

step "Install, run, remove"
$SUDO apt-get install -y -q --no-install-recommends "$deb"
installed=1
for f in /usr/bin/orvex-launcher /usr/share/applications/gg.orvex.Launcher.desktop \
         /usr/share/metainfo/gg.orvex.Launcher.metainfo.xml \
         /usr/share/icons/hicolor/scalable/apps/gg.orvex.Launcher.svg \
         /usr/share/icons/hicolor/{16x16,24x24,32x32,48x48,64x64,128x128,256x256}/apps/gg.orvex.Launcher.png \
         "/usr/share/doc/$package/copyright" "/usr/share/doc/$package/changelog.gz"; do
  [ -f "$f" ] || fail "not installed: $f"
done
# The launcher writes its log into its data folder: keep that out of this machine's home.
if ! LOCALAPPDATA="$work/data" /usr/bin/orvex-launcher --help >"$work/help.txt" 2>&1; then
  cat "$work/help.txt"
  fail "/usr/bin/orvex-launcher --help failed"
fi
cat "$work/help.txt"
grep -q '^Usage of orvex-launcher:' "$work/help.txt" || fail "--help printed no usage"
$SUDO apt-get purge -y -q "$package"
installed=0
[ ! -e /usr/bin/orvex-launcher ] || fail "/usr/bin/orvex-launcher is still there after removing $package"

step "package-check: $(basename "$deb") passed"
