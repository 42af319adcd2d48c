#!/usr/bin/env bash
# Staging benchmark: the launcher (`--headless --sync-only`, optimised build) beside a naive
# per-file pipeline (curl, stat, sha256sum, mv, cp) and beside `cp -r` + `sync`, against nginx
# over TLS on loopback, and through a shaped line. Prints one table of ratios. A benchmark, never
# a test: nothing in CI runs it.
#
#   bench/staging.sh [--scale F] [--scale-small F] [--rounds N] [--only realistic|small] [--no-shaped]
#                    [--no-naive] [--rtt-ms MS] [--rate-mbit R] [--no-install] [--before LAUNCHER]
#                    [--launcher LAUNCHER]
#
# Profiles (made deterministically; --scale F shrinks them for a busy machine, --scale-small
# the second one alone):
#   realistic  245 files, 402 MiB: 1 x 200 MiB, 4 x 40 MiB, 40 x 1 MiB, 200 x 8 KiB (sizes x F)
#   small      2000 x 4 KiB (count x F)
# Cases, each timed by hyperfine once per round, rounds interleaved (the order of the tools
# alternates from round to round), medians reported:
#   cold      empty blob cache, no staged files, for launcher and naive pipeline
#   warm      everything cached, the game folder cleaned between runs; also `cp -r` + `sync` of
#             the same files into an empty folder
#   shaped    launcher cold through bench/shapedproxy.py (+RTT, rate cap), against the time the
#             bytes alone need at that rate
# --before names another launcher executable built with the bench preset (an earlier commit),
# run beside this one in every case, so a change is measured in the same interleaved rounds;
# --launcher measures such an executable instead of building this tree's.
#
# Everything lives in build/bench/staging (ORVEX_BENCH_WORK); the build is build/bench (preset
# bench: content host localhost:47643, the build's own test authority). It installs nginx,
# hyperfine and the build's packages when missing (Debian, as root).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

scale=1 scale_small="" before="" launcher="" rounds=3 only="" shaped=1 naive=1 install=1 rtt_ms=50 rate_mbit=100
while [ $# -gt 0 ]; do
  case $1 in
    --scale) scale=$2; shift 2 ;;
    --scale-small) scale_small=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --before) before=$(realpath "$2"); shift 2 ;;
    --launcher) launcher=$(realpath "$2"); shift 2 ;;
    --only) only=$2; shift 2 ;;
    --no-shaped) shaped=0; shift ;;
    --no-naive) naive=0; shift ;;
    --no-install) install=0; shift ;;
    --rtt-ms) rtt_ms=$2; shift 2 ;;
    --rate-mbit) rate_mbit=$2; shift 2 ;;
    *) sed -n '2,25p' "$0" >&2; exit 2 ;;
  esac
done
[ -n "$scale_small" ] || scale_small=$scale
profiles="realistic small"
[ -n "$only" ] && profiles=$only

build="$repo/build/bench"
work=${ORVEX_BENCH_WORK:-$build/staging}
port=47643          # the bench preset's content host
backend=47644       # nginx behind the shaping proxy
tool="python3 $repo/bench/stagingtool.py"
say() { printf '\n==== %s\n' "$*" >&2; }

# ---- packages and build -----------------------------------------------------------------------

if [ "$install" = 1 ]; then
  missing=()
  for p in nginx:nginx hyperfine:hyperfine python3:python3 curl:curl /usr/bin/time:time openssl:openssl; do
    command -v "${p%%:*}" >/dev/null 2>&1 || missing+=("${p##*:}")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    say "Installing ${missing[*]}"
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
  [ -x "$build/src/orvex-launcher" ] || bash scripts/install-deps.sh
fi

say "Building the launcher optimised (preset bench)"
cmake --preset bench >/dev/null
targets=(orvex-publish)
[ -n "$launcher" ] || targets+=(orvex-launcher)
cmake --build --preset bench --target "${targets[@]}" -j "${ORVEX_BENCH_JOBS:-2}" >/dev/null
[ -n "$launcher" ] || launcher="$build/src/orvex-launcher"
pki="$build/pki"

# ---- profiles, published ------------------------------------------------------------------------

mkdir -p "$work"
stamp="realistic=$scale small=$scale_small"
if [ "$(cat "$work/scale" 2>/dev/null)" != "$stamp" ]; then
  say "Generating the profiles ($stamp)"
  rm -rf "$work/src" "$work/content" "$work/naive" "$work/scale"
  $tool generate "$work" "$scale" "$scale_small"
  for p in realistic small; do
    channel=$([ $p = realistic ] && echo release || echo staging)
    "$build/tools/orvex-publish" client --from "$work/src/$p" --out "$work/content" --channel "$channel" \
      --version "bench-$p" --base-url "https://localhost:$port" >/dev/null
    $tool naive "$work" "$p" "$pki/ca.pem"
  done
  echo "$stamp" >"$work/scale"
fi

# ---- the sandbox: a fake Steam library with the game, the launcher's data folder ----------------

home="$work/home"
game="$home/.steam/steam/steamapps/common/Hogwarts Legacy"
mkdir -p "$game/Phoenix/Binaries/Win64" "$work/run" "$work/appdata" "$work/results" "$work/cpdest"
printf 'stand-in for the game executable\n' >"$game/Phoenix/Binaries/Win64/HogwartsLegacy-Win64-Shipping.exe"
rm -f "$work"/results/*

# One entry point for every timed command and its preparation, so hyperfine's lines stay short.
# Every preparation ends with `sync`: no timed command pays for what an earlier one left to write
# back (the launcher's syncfs and cp's sync would flush it).
cat >"$work/case.sh" <<EOF
#!/usr/bin/env bash
set -euo pipefail
work='$work'; game='$game'; launcher='$launcher'
action=\$1 profile=\$2
channel=\$([ "\$profile" = realistic ] && echo release || echo staging)
case \$action in
  clean-cold) rm -rf "\$work/appdata/Orvex/cache" "\$work/appdata/Orvex/state" "\$game/Phoenix/Binaries/Win64/Mods" && sync ;;
  clean-warm) rm -rf "\$work/appdata/Orvex/state" "\$game/Phoenix/Binaries/Win64/Mods" && sync ;;
  naive-clean-cold) rm -rf "\$work/naive/\$profile/cache" "\$work/naive/\$profile/game" && sync ;;
  naive-clean-warm) rm -rf "\$work/naive/\$profile/game" && sync ;;
  cp-clean) rm -rf "\$work/cpdest/\$profile" && sync ;;
  launcher)
    cd "\$work/run"
    exec env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS HOME="\$work/home" \\
      LOCALAPPDATA="\$work/appdata" XDG_DATA_HOME="\$work/xdg" XDG_CONFIG_HOME="\$work/xdg" \\
      /usr/bin/time -f %M -a -o "\$work/results/rss-\$3.log" \\
      "\${4:-\$launcher}" --headless --sync-only --channel "\$channel" >"\$work/run/last.out" 2>"\$work/run/last.err" ;;
  naive) exec bash "\$work/naive/\$profile.sh" ;;
  cp) cp -r "\$work/src/\$profile/." "\$work/cpdest/\$profile" && sync ;;
esac
EOF
case_sh="bash $work/case.sh"

# ---- nginx and the proxy -------------------------------------------------------------------------

nginx_pid="" proxy_pid=""
stop_servers() {
  for pid in $proxy_pid $nginx_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  proxy_pid="" nginx_pid=""
}
trap stop_servers EXIT
trap 'exit 130' INT TERM

port_taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

start_nginx() {  # port
  if port_taken "$1"; then echo "port $1 is taken: another benchmark or server runs there" >&2; exit 1; fi
  mkdir -p "$work/nginx/tmp"
  cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  default_type application/octet-stream;
  client_body_temp_path $work/nginx/tmp;
  proxy_temp_path $work/nginx/tmp;
  fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp;
  scgi_temp_path $work/nginx/tmp;
  keepalive_requests 100000;
  ssl_session_cache shared:bench:1m;
  server {
    listen 127.0.0.1:$1 ssl http2;
    server_name localhost;
    ssl_certificate $pki/server.pem;
    ssl_certificate_key $pki/server.key;
    root $work/content;
  }
}
EOF
  nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" -g 'daemon off;' &
  nginx_pid=$!
  for _ in $(seq 100); do
    curl -fsS --cacert "$pki/ca.pem" "https://localhost:$1/client/release/manifest.json" -o /dev/null 2>/dev/null && return 0
    kill -0 "$nginx_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$work/nginx/error.log" >&2
  echo "nginx did not start on port $1" >&2
  exit 1
}

# The same files in the layout the game folder gets, for the check after each kind of run.
check_game() {  # folder profile
  if ! diff -r -q "$work/src/$2/Phoenix/Binaries/Win64/Mods" "$1/Phoenix/Binaries/Win64/Mods" >/dev/null; then
    echo "the staged files differ from the published ones ($1)" >&2
    exit 1
  fi
}

hf() {  # name-of-json, then hyperfine arguments
  local out=$1
  shift
  hyperfine --runs 1 --export-json "$work/results/$out.json" --style none "$@" >/dev/null 2>"$work/results/$out.err" ||
    { cat "$work/results/$out.err" >&2; exit 1; }
}

load_before=$(cut -d' ' -f1 /proc/loadavg)
say "Serving the profiles on https://localhost:$port (nginx, HTTP/2 over TLS)"
start_nginx "$port"

# Once each, untimed: the launcher and the naive pipeline produce the published files.
for p in $profiles; do
  for l in "$launcher" $before; do
    $case_sh clean-cold "$p"
    $case_sh launcher "$p" check "$l" || { cat "$work/run/last.err" >&2; exit 1; }
    check_game "$game" "$p"
  done
  if [ "$naive" = 1 ]; then
    $case_sh naive-clean-cold "$p"
    $case_sh naive "$p"
    check_game "$work/naive/$p/game" "$p"
  fi
done

for r in $(seq "$rounds"); do
  for p in $profiles; do
    say "Round $r/$rounds: $p (load $(cut -d' ' -f1-3 /proc/loadavg))"
    cold_l=(-n "launcher-cold-$p" --prepare "$case_sh clean-cold $p" "$case_sh launcher $p launcher-cold-$p")
    cold_n=(-n "naive-cold-$p" --prepare "$case_sh naive-clean-cold $p" "$case_sh naive $p")
    cold_b=(-n "before-cold-$p" --prepare "$case_sh clean-cold $p" "$case_sh launcher $p before-cold-$p $before")
    warm_l=(-n "launcher-warm-$p" --prepare "$case_sh clean-warm $p" "$case_sh launcher $p launcher-warm-$p")
    warm_n=(-n "naive-warm-$p" --prepare "$case_sh naive-clean-warm $p" "$case_sh naive $p")
    warm_b=(-n "before-warm-$p" --prepare "$case_sh clean-warm $p" "$case_sh launcher $p before-warm-$p $before")
    warm_c=(-n "cp-$p" --prepare "$case_sh cp-clean $p" "$case_sh cp $p")
    [ "$naive" = 1 ] || { cold_n=(); warm_n=(); }
    [ -n "$before" ] || { cold_b=(); warm_b=(); }
    if [ $((r % 2)) = 1 ]; then
      hf "cold-$p-$r" "${cold_l[@]}" "${cold_b[@]}" "${cold_n[@]}"
      hf "warm-$p-$r" "${warm_l[@]}" "${warm_b[@]}" "${warm_n[@]}" "${warm_c[@]}"
    else
      hf "cold-$p-$r" "${cold_n[@]}" "${cold_b[@]}" "${cold_l[@]}"
      hf "warm-$p-$r" "${warm_c[@]}" "${warm_n[@]}" "${warm_b[@]}" "${warm_l[@]}"
    fi
  done
done
stop_servers

line_check=null
if [ "$shaped" = 1 ]; then
  say "The shaped line: +$rtt_ms ms round trip, $rate_mbit Mbit/s (bench/shapedproxy.py)"
  start_nginx "$backend"
  rm -f "$work/proxy.ready"
  if port_taken "$port"; then echo "port $port is taken: another benchmark or server runs there" >&2; exit 1; fi
  python3 "$repo/bench/shapedproxy.py" --listen "$port" --target "$backend" --rtt-ms "$rtt_ms" \
    --rate-mbit "$rate_mbit" --ready "$work/proxy.ready" &
  proxy_pid=$!
  for _ in $(seq 100); do [ -s "$work/proxy.ready" ] && break; sleep 0.1; done
  [ -s "$work/proxy.ready" ] || { echo "the shaping proxy did not start" >&2; exit 1; }
  # What one plain download achieves through the line: the proxy's own ceiling.
  big=$(find "$work/content/files" -type f -printf '%s %P\n' | sort -n | tail -1)
  t0=$(date +%s.%N)
  curl -fsS --cacert "$pki/ca.pem" -o /dev/null "https://localhost:$port/files/${big#* }"
  t1=$(date +%s.%N)
  line_check=$(python3 -c "s=$t1-$t0; b=${big%% *}; print('{\"seconds\": %f, \"mib\": %f, \"mbit\": %f}' % (s, b/2**20, b*8/s/1e6))")
  for r in $(seq "$rounds"); do
    for p in $profiles; do
      say "Shaped round $r/$rounds: $p"
      shaped_l=(-n "shaped-$p" --prepare "$case_sh clean-cold $p" "$case_sh launcher $p shaped-$p")
      shaped_b=(-n "before-shaped-$p" --prepare "$case_sh clean-cold $p" "$case_sh launcher $p before-shaped-$p $before")
      [ -n "$before" ] || shaped_b=()
      if [ $((r % 2)) = 1 ]; then hf "shaped-$p-$r" "${shaped_l[@]}" "${shaped_b[@]}"
      else hf "shaped-$p-$r" "${shaped_b[@]}" "${shaped_l[@]}"; fi
    done
  done
  stop_servers
fi

python3 - "$work" "$stamp" "$rounds" "$load_before" "$rtt_ms" "$rate_mbit" "$line_check" "$before" <<'EOF'
import json, os, sys
work, scale, rounds, load, rtt, rate, line, before = sys.argv[1:]
profiles = {}
for p, channel in (("realistic", "release"), ("small", "staging")):
    m = json.load(open(os.path.join(work, "content", "client", channel, "manifest.json")))
    total = sum(f["size"] for f in m["files"])
    profiles[p] = {"files": len(m["files"]), "bytes": total, "mib": total / 2**20}
json.dump({"scale": scale, "rounds": int(rounds), "load_before": load, "rtt_ms": float(rtt),
           "rate_mbit": float(rate), "line_check": json.loads(line), "profiles": profiles,
           "before": before},
          open(os.path.join(work, "results", "meta.json"), "w"))
EOF
$tool table "$work" | tee "$work/results/table.md"
