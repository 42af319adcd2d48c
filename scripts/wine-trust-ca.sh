#!/usr/bin/env bash
# Makes the Wine prefix in $WINEPREFIX trust a certificate authority (PEM file), the way
# Windows keeps it: the certificate under HKLM\Software\Microsoft\SystemCertificates\Root,
# named by its SHA-1 thumbprint, its "Blob" holding the certificate as a serialised element.
set -euo pipefail
ca=$1
: "${WINEPREFIX:?WINEPREFIX must name the prefix}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
openssl x509 -in "$ca" -outform DER -out "$work/ca.der"
thumb=$(openssl dgst -sha1 -hex "$work/ca.der" | awk '{print toupper($NF)}')
len=$(stat -c %s "$work/ca.der")
{
  printf 'Windows Registry Editor Version 5.00\r\n\r\n'
  printf '[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\%s]\r\n' "$thumb"
  # Element header: property id 32 (the certificate itself), encoding 1 (X.509 ASN), length.
  blob=$(printf '%08x' "$len" | sed -E 's/(..)(..)(..)(..)/\4,\3,\2,\1/')
  printf '"Blob"=hex:20,00,00,00,01,00,00,00,%s,%s\r\n' "$blob" "$(od -An -v -tx1 "$work/ca.der" | tr -s ' \n' ',' | sed 's/^,//; s/,$//')"
} > "$work/ca.reg"
wine reg import "$(winepath -w "$work/ca.reg")" >/dev/null 2>&1
wineserver -w
