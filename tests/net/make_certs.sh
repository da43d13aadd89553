#!/usr/bin/env bash
# A throwaway CA and two server certificates for the TLS tests, written to DIR:
#   ca.pem; server.pem/.key for "localhost" and 127.0.0.1; other.pem/.key for "other.test".
set -euo pipefail
dir=${1:?usage: make_certs.sh DIR}
cd "$dir"
openssl ecparam -name prime256v1 -genkey -noout -out ca.key 2>/dev/null
openssl req -x509 -new -key ca.key -sha256 -days 7 -subj "/CN=lumbro test CA" \
  -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" -out ca.pem
issue() { # name san
  openssl ecparam -name prime256v1 -genkey -noout -out "$1.key" 2>/dev/null
  openssl req -new -key "$1.key" -subj "/CN=$1" -out "$1.csr"
  printf '%s\n' "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" \
    "extendedKeyUsage=serverAuth" "subjectAltName=$2" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -sha256 -days 7 \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
}
issue server "DNS:localhost,IP:127.0.0.1"
issue other "DNS:other.test"
