#!/usr/bin/env bash
# The launcher's whole job, end to end, on this machine and without touching anything of yours:
#
#   1. builds the launcher and its tools with the `demo` preset (content host localhost:47543,
#      trusting only its own throw-away test authority besides the system store);
#   2. publishes the sample channel under demo/client with orvex-publish, signed with the
#      throw-away publisher key the demo build made and pins (build/demo/publisher), and serves it over
#      HTTPS on loopback with orvex-devserve;
#   3. makes a sandbox under build/demo/sandbox: a home folder with a fake Steam library holding a
#      fake game install, a fake Steam that answers steam:// links by starting a stand-in game
#      process for a few seconds, and the launcher's data folder;
#   4. runs a dry run, then one whole headless session: fetch the manifest, download and verify
#      into the blob cache, lay the files into the game folder, start the game through Steam,
#      wait for it to exit, remove every file it placed;
#   5. prints what happened and checks that the game folder is back exactly as it was.
#
# Everything it starts is stopped when it ends (also on Ctrl-C or a failure); everything it
# writes stays in build/demo. Run it again at any time: the sandbox is made afresh.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

build="$repo/build/demo"
sandbox="$build/sandbox"
port=47543   # the demo preset's content host is localhost:47543
game_seconds=3

if [ -t 1 ]; then bold=$'\033[1m' plain=$'\033[0m'; else bold="" plain=""; fi
say() { printf '\n%s==== %s%s\n' "$bold" "$*" "$plain"; }

say "Installing what is missing (Debian packages)"
bash scripts/install-deps.sh

say "Building the launcher and its tools (preset demo)"
cmake --preset demo >/dev/null
cmake --build --preset demo --target orvex-launcher orvex-publish orvex-devserve -j "$(nproc)"
launcher="$build/src/orvex-launcher"
publisher="$build/tools/orvex-publish"
devserve="$build/tools/orvex-devserve"

# ---- the sandbox ------------------------------------------------------------------------------

rm -rf "$sandbox"
mkdir -p "$sandbox"/{content,home,appdata,work,run,xdg/data/applications,xdg/config,xdg/cache,xdg/state,xdg/none}
game="$sandbox/home/.steam/steam/steamapps/common/Hogwarts Legacy"

server_pid=""
cleanup() {
  local status=$?
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  # A stand-in game still running (only when the demo was interrupted) goes too.
  if [ -f "$sandbox/run/game.pid" ]; then
    local gp
    gp=$(cat "$sandbox/run/game.pid")
    kill "$gp" 2>/dev/null || true
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say "Publishing the sample channel \"release\" from demo/client, signed with the demo build's throw-away key"
"$publisher" client --from "$repo/demo/client" --out "$sandbox/content" --channel release \
  --version 0.9.0-demo --base-url "https://localhost:$port" --key "$build/publisher/publisher.key"

say "Serving it on https://localhost:$port (orvex-devserve, demo test authority)"
"$devserve" --root "$sandbox/content" --cert "$build/pki/server.pem" --key "$build/pki/server.key" \
  --port "$port" --port-file "$sandbox/run/port" >"$sandbox/run/devserve.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  [ -s "$sandbox/run/port" ] && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$sandbox/run/devserve.log"; echo "the demo content service did not start" >&2; exit 1; }
  sleep 0.1
done
[ -s "$sandbox/run/port" ] || { echo "the demo content service did not start in time" >&2; exit 1; }
curl -fsS --cacert "$build/pki/ca.pem" "https://localhost:$port/client/release/manifest.json" >/dev/null
curl -fsS --cacert "$build/pki/ca.pem" "https://localhost:$port/client/release/manifest.json.sig" >/dev/null

say "Making a fake Steam library with a fake game install in $sandbox/home"
mkdir -p "$game/Phoenix/Binaries/Win64/Mods/SomeoneElsesMod" "$game/Phoenix/Content/Paks"
printf 'stand-in for the game executable\n' >"$game/Phoenix/Binaries/Win64/HogwartsLegacy-Win64-Shipping.exe"
printf 'game data\n' >"$game/Phoenix/Content/Paks/pakchunk0-WindowsNoEditor.pak"
printf 'a mod the player installed by hand; the launcher must leave it alone\n' \
  >"$game/Phoenix/Binaries/Win64/Mods/SomeoneElsesMod/mod.dll"

# The fake Steam: the desktop's handler for steam:// links. It notes the link and starts a
# process under the game's image name that lives a few seconds, as the game would.
cat >"$sandbox/run/fake-steam" <<EOF
#!/usr/bin/env bash
staged=\$(find "$game/Phoenix/Binaries/Win64/Mods/Orvex" -type f 2>/dev/null | wc -l)
echo "\$(date '+%H:%M:%S') fake Steam: opening \$1; the game starts with \$staged client file(s) in Mods/Orvex and runs for ${game_seconds}s" >>"$sandbox/run/steam.log"
( exec -a HogwartsLegacy-Win64-Shipping.exe sleep $game_seconds ) &
echo \$! >"$sandbox/run/game.pid"
EOF
chmod +x "$sandbox/run/fake-steam"
cat >"$sandbox/xdg/data/applications/orvex-demo-steam.desktop" <<EOF
[Desktop Entry]
Type=Application
Name=Fake Steam (Orvex demo)
NoDisplay=true
MimeType=x-scheme-handler/steam;
Exec="$sandbox/run/fake-steam" %u
EOF
printf '[Default Applications]\nx-scheme-handler/steam=orvex-demo-steam.desktop\n' >"$sandbox/xdg/config/mimeapps.list"

# A listing of every file (with its digest) and folder of the game install.
tree_of() { (cd "$1" && find . -type d | sort && find . -type f -exec sha256sum {} + | sort -k2); }
tree_of "$game" >"$sandbox/run/game-before.txt"

# The launcher sees only the sandbox: its home, its XDG folders and its data folder.
run_launcher() {
  (cd "$sandbox/work" && env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u XDG_CURRENT_DESKTOP \
    HOME="$sandbox/home" LOCALAPPDATA="$sandbox/appdata" \
    XDG_DATA_HOME="$sandbox/xdg/data" XDG_CONFIG_HOME="$sandbox/xdg/config" XDG_CACHE_HOME="$sandbox/xdg/cache" \
    XDG_STATE_HOME="$sandbox/xdg/state" XDG_DATA_DIRS="$sandbox/xdg/none" XDG_CONFIG_DIRS="$sandbox/xdg/none" \
    "$launcher" "$@")
}

say "Dry run: what a session would download (orvex-launcher --headless --dry-run)"
run_launcher --headless --dry-run 2>/dev/null

say "One whole headless session (orvex-launcher --headless)"
status=0
run_launcher --headless || status=$?

say "What happened"
tree_of "$game" >"$sandbox/run/game-after.txt"
manifest="$sandbox/content/client/release/manifest.json"
echo "Staged from the channel \"release\" (manifest $(sed -n 's/.*"version": *"\([^"]*\)".*/\1/p' "$manifest" | head -1)), then removed:"
grep -o '"dest": *"[^"]*"' "$manifest" | sed 's/"dest": *"\(.*\)"/  \1/'
echo "Blob cache: $(find "$sandbox/appdata/Orvex/cache" -type f | wc -l) verified file(s) kept in $sandbox/appdata/Orvex/cache"
if [ -s "$sandbox/run/steam.log" ]; then
  sed 's/^/Steam: /' "$sandbox/run/steam.log"
else
  echo "Steam: the game was never started"
fi
echo "Log file: $sandbox/appdata/Orvex/launcher.log"
if [ -e "$sandbox/appdata/Orvex/state/staged.json" ]; then
  echo "Staged-files record: still present (the clean-up did not finish)"
else
  echo "Staged-files record: gone (every placed file was removed)"
fi

if [ "$status" -ne 0 ]; then
  echo "The session failed with exit status $status." >&2
  exit "$status"
fi
if diff -u "$sandbox/run/game-before.txt" "$sandbox/run/game-after.txt" >"$sandbox/run/game-diff.txt"; then
  echo "Game folder: back exactly as it was before the session (every file and folder compared)."
else
  echo "Game folder: differs from before the session:" >&2
  cat "$sandbox/run/game-diff.txt" >&2
  exit 1
fi
