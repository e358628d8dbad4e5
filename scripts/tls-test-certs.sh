#!/usr/bin/env bash
# Makes the certificates the TLS adapter's tests serve with openssl s_server:
#
#   scripts/tls-test-certs.sh DIR
#
# DIR/ca.pem            the test CA (CN=Rokva Test CA)
# DIR/server.pem        DNS:server.test, from the test CA
# DIR/wild.pem          DNS:*.wild.test, from the test CA
# DIR/cn.pem            CN=cn.test and no alternative names, from the test CA
# DIR/untrusted.pem     DNS:server.test, from another CA
# DIR/expired.pem       DNS:server.test, from the test CA, expired in 2020
# DIR/ip.pem            CN=127.0.0.1 and no alternative names, from the test CA
# each with its key in DIR/<name>.key.
set -euo pipefail
dir="${1:?dir}"
mkdir -p "$dir"
cd "$dir"

# P-256 keys: an RSA key's prime search costs seconds of processor time, and
# the eight of them took over a minute on a loaded machine.
key=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1)

ca() {  # name subject
  openssl req -x509 "${key[@]}" -nodes -keyout "$1.key" -out "$1.pem" \
    -subj "$2" -days 30 -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
}

leaf() {  # name subject san-or-empty issuer
  local ext="$1.ext"
  printf 'basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > "$ext"
  [ -n "$3" ] && printf 'subjectAltName=%s\n' "$3" >> "$ext"
  openssl req -new "${key[@]}" -nodes -keyout "$1.key" -out "$1.csr" \
    -subj "$2" 2>/dev/null
  openssl x509 -req -in "$1.csr" -CA "$4.pem" -CAkey "$4.key" \
    -CAcreateserial -days 30 -extfile "$ext" -out "$1.pem" 2>/dev/null
}

ca ca "/CN=Rokva Test CA"
ca otherca "/CN=Someone Else CA"
leaf server "/CN=server.test" "DNS:server.test" ca
leaf wild "/CN=wildcard" "DNS:*.wild.test" ca
leaf cn "/CN=cn.test" "" ca
leaf untrusted "/CN=server.test" "DNS:server.test" otherca
leaf ip "/CN=127.0.0.1" "" ca

# An expired one needs explicit dates, which only "openssl ca" takes.
mkdir -p cadb
: > cadb/index.txt
echo 1000 > cadb/serial
cat > ca.cnf <<CNF
[ ca ]
default_ca = test
[ test ]
database = cadb/index.txt
serial = cadb/serial
new_certs_dir = cadb
default_md = sha256
policy = any
copy_extensions = none
[ any ]
commonName = supplied
[ ext ]
basicConstraints = CA:FALSE
subjectAltName = DNS:server.test
CNF
openssl req -new "${key[@]}" -nodes -keyout expired.key -out expired.csr \
  -subj "/CN=server.test" 2>/dev/null
openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in expired.csr \
  -out expired.pem -startdate 20200101000000Z -enddate 20200102000000Z \
  -extensions ext -notext 2>/dev/null
