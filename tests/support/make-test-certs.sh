#!/bin/sh
# Makes a throw-away certificate authority and a server certificate for 127.0.0.1 and
# localhost, for the TLS tests. Writes DIR/ca.pem, DIR/server.pem and DIR/server.key.
# Generated at build time into the build tree; no private key is ever committed.
set -eu
dir=$1
umask 077
mkdir -p "$dir"
cd "$dir"
log=openssl.log
: > "$log"
run() {
  "$@" >> "$log" 2>&1 || { cat "$log" >&2; exit 1; }
}
key="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
# shellcheck disable=SC2086
run openssl req -x509 $key -keyout ca.key -out ca.pem -days 3650 -subj "/CN=Norix test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
# shellcheck disable=SC2086
run openssl req $key -keyout server.key -out server.csr -subj "/CN=localhost"
printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature" \
  "extendedKeyUsage=serverAuth" "subjectAltName=DNS:localhost,IP:127.0.0.1" > server.ext
run openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -set_serial 2 -days 3650 \
  -extfile server.ext -out server.pem
# The authority signs nothing else; its key is not kept.
rm -f server.csr server.ext ca.key "$log"
