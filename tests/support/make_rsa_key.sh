#!/usr/bin/env bash
# Makes a fresh RSA key pair for the tests that play a MySQL server's part in
# caching_sha2_password's full login: public.pem (what such a server sends)
# and private.hex (lines "n=<hex>" and "d=<hex>") for the test's own decryption.
# Usage: make_rsa_key.sh <output directory>
set -euo pipefail
out=$1
mkdir -p "$out"
openssl genrsa -out "$out/private.pem" 2048 2>/dev/null
openssl rsa -in "$out/private.pem" -pubout -out "$out/public.pem" 2>/dev/null
text=$(openssl rsa -in "$out/private.pem" -noout -text 2>/dev/null)
field() {  # hex digits of one field of the text dump, colons and blanks removed
  printf '%s\n' "$text" | awk -v f="$1:" '
    $0 ~ "^" f { on = 1; next }
    on && /^[a-zA-Z]/ { on = 0 }
    on { gsub(/[ :]/, ""); printf "%s", $0 }'
}
{ echo "n=$(field modulus)"; echo "d=$(field privateExponent)"; } > "$out/private.hex.tmp"
mv "$out/private.hex.tmp" "$out/private.hex"
