#!/usr/bin/env bash
# Throw-away publisher keys and signed documents for the signature tests, made with openssl at
# build time (never keys from the tree). Linux and Windows tests read the same files.
#
#   make-test-signatures.sh OUTDIR
#
# OUTDIR/keys:  a (the pinned key), b (the next key of a rotation), stranger (pinned nowhere);
#               NAME.key (private, PKCS#8) and NAME.pem (public); ab.pem pins a and b.
# OUTDIR/docs:  client.json, launcher.json, servers.json and signature files for them:
#               NAME.sig = {"signed": base64(payload), "signatures": [{"sig": base64(DER)}, …]}
set -euo pipefail
out=$1
mkdir -p "$out/keys" "$out/docs"
keys="$out/keys" docs="$out/docs"

for k in a b stranger; do
  if [ ! -s "$keys/$k.key" ]; then
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$keys/$k.key.tmp" 2>/dev/null
    mv "$keys/$k.key.tmp" "$keys/$k.key"
  fi
  openssl pkey -in "$keys/$k.key" -pubout -out "$keys/$k.pem"
done
cat "$keys/a.pem" "$keys/b.pem" >"$keys/ab.pem"

printf '{"schema":1,"version":"1.0.0","files":[]}\n' >"$docs/client.json"
printf '{"schema":1,"version":"0.0.1","exe":null}\n' >"$docs/launcher.json"
printf '{"schema":1,"servers":[{"id":"s1","name":"Signed","address":"127.0.0.1:7777"}]}\n' >"$docs/servers.json"

digest() { sha256sum "$1" | cut -d' ' -f1; }

# payload TYPE CHANNEL SEQ DIGEST [EXPIRES]
payload() {
  if [ $# -ge 5 ]; then
    printf '{"type":"%s","channel":"%s","seq":%s,"sha256":"%s","expires":"%s"}' "$1" "$2" "$3" "$4" "$5"
  else
    printf '{"type":"%s","channel":"%s","seq":%s,"sha256":"%s"}' "$1" "$2" "$3" "$4"
  fi
}

# sign OUT SHOWN SIGNED KEY…: the signature file showing payload SHOWN with signatures of SIGNED
# (the same text unless a test tampers with it) by each key.
sign() {
  local outfile=$1 shown=$2 signed=$3
  shift 3
  local sigs="" k s
  for k in "$@"; do
    s=$(printf '%s' "$signed" | openssl dgst -sha256 -sign "$keys/$k.key" | openssl base64 -A)
    sigs="$sigs${sigs:+, }{\"sig\": \"$s\"}"
  done
  printf '{"signed": "%s", "signatures": [%s]}\n' "$(printf '%s' "$shown" | openssl base64 -A)" "$sigs" >"$outfile"
}

c=$(digest "$docs/client.json")
good=$(payload client-manifest release 5 "$c")
sign "$docs/good.sig" "$good" "$good" a
sign "$docs/good-by-b.sig" "$good" "$good" b
sign "$docs/good-by-both.sig" "$good" "$good" stranger a b
sign "$docs/stranger.sig" "$good" "$good" stranger
sign "$docs/tampered-payload.sig" "$(payload client-manifest release 9 "$c")" "$good" a
sign "$docs/older.sig" "$(payload client-manifest release 4 "$c")" "$(payload client-manifest release 4 "$c")" a
sign "$docs/newer.sig" "$(payload client-manifest release 6 "$c")" "$(payload client-manifest release 6 "$c")" a
p=$(payload client-manifest release 5 "$c" 2000-01-01T00:00:00Z); sign "$docs/expired.sig" "$p" "$p" a
p=$(payload client-manifest release 5 "$c" 2200-01-01T00:00:00+02:00); sign "$docs/expires-later.sig" "$p" "$p" a
p=$(payload client-manifest beta 5 "$c"); sign "$docs/other-channel.sig" "$p" "$p" a
p=$(payload launcher-manifest release 5 "$c"); sign "$docs/other-type.sig" "$p" "$p" a
p=$(payload client-manifest release 0 "$c"); sign "$docs/seq-zero.sig" "$p" "$p" a
printf '{"signed": "%s", "signatures": []}\n' "$(printf '%s' "$good" | openssl base64 -A)" >"$docs/no-signatures.sig"
printf 'not a signature file\n' >"$docs/garbage.sig"

p=$(payload launcher-manifest release 3 "$(digest "$docs/launcher.json")"); sign "$docs/launcher.json.sig" "$p" "$p" a
p=$(payload server-list "" 8 "$(digest "$docs/servers.json")"); sign "$docs/servers.json.sig" "$p" "$p" a
cp "$docs/good.sig" "$docs/client.json.sig"
