#!/usr/bin/env bash
# Starts or stops the loopback HTTPS server that the Windows tests under Wine share.
#   devserve-fixture.sh start DEVSERVE DIR PKI [PORT]
#                                                serve DIR/www with PKI/server.pem on PORT (default:
#                                                a free port; written to DIR/port) and make the Wine
#                                                prefix in $WINEPREFIX trust PKI/ca.pem
#   devserve-fixture.sh stop DIR
set -euo pipefail

stop() {
    local dir=$1
    if [ -f "$dir/pid" ]; then
        kill "$(cat "$dir/pid")" 2>/dev/null || true
        rm -f "$dir/pid"
    fi
    rm -f "$dir/port"
}

case "${1:-}" in
start)
    devserve=$2 dir=$3 pki=$4 port=${5:-0}
    if [ ! -x "$devserve" ]; then
        echo "orvex-devserve not found at $devserve: build the Linux preset first, or configure" \
             "this build with -DORVEX_DEVSERVE=/path/to/orvex-devserve" >&2
        exit 1
    fi
    stop "$dir"
    mkdir -p "$dir/www"
    nohup "$devserve" --root "$dir/www" --cert "$pki/server.pem" --key "$pki/server.key" \
        --port "$port" --port-file "$dir/port" >"$dir/log" 2>&1 </dev/null &
    pid=$!
    echo "$pid" >"$dir/pid"
    for _ in $(seq 100); do
        [ -s "$dir/port" ] && break
        kill -0 "$pid" 2>/dev/null || break  # it gave up (a busy port): say so at once
        sleep 0.1
    done
    if [ ! -s "$dir/port" ]; then
        echo "orvex-devserve did not start:" >&2
        cat "$dir/log" >&2
        exit 1
    fi
    bash "$(dirname "$0")/wine-trust-ca.sh" "$pki/ca.pem"
    echo "serving $dir/www on https://localhost:$(cat "$dir/port")"
    ;;
stop)
    stop "$2"
    ;;
*)
    echo "usage: $0 start DEVSERVE DIR PKI [PORT] | stop DIR" >&2
    exit 2
    ;;
esac
