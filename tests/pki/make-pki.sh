#!/bin/sh
# Creates the test PKI in OUTDIR (EC P-256 keys, openssl CLI):
#
#   ca.pem ca.key                      test root (CA:TRUE)
#   server.pem server.key              serverAuth; SAN localhost, 127.0.0.1, ::1,
#                                      api.test.quorvel.example, api.test.mon.quorvel.example,
#                                      mqtt.test.quorvel.example
#   server-expired.pem/.key            same names, validity ended in 2020
#   server-wrongname.pem/.key          serverAuth, SAN only DNS:wrong.example
#   client.pem client.key              clientAuth, CN mon1.test.mon.quorvel.example, 90 days
#   client-renewed.pem/.key            same CN, new key and serial
#   other-ca.pem other-ca.key          an untrusted root
#   other-client.pem other-client.key  client certificate from the untrusted root
#   server-otherroot.pem/.key          the server's names, issued by the untrusted root
#
# Idempotent: when every file is there, verifies and is not about to expire,
# nothing is touched; otherwise the whole set is made anew (so every leaf
# matches the root beside it). Private keys are 0600. Nothing here is secret
# beyond the test run; never commit the output.
set -eu

if [ $# -ne 1 ]; then
  echo "usage: $0 OUTDIR" >&2
  exit 2
fi
OUT=$1
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)

CLIENT_CN=mon1.test.mon.quorvel.example
SERVER_SAN="DNS:localhost,IP:127.0.0.1,IP:::1,DNS:api.test.quorvel.example,DNS:api.test.mon.quorvel.example,DNS:mqtt.test.quorvel.example"
FILES="ca.pem ca.key server.pem server.key server-expired.pem server-expired.key
  server-wrongname.pem server-wrongname.key client.pem client.key
  client-renewed.pem client-renewed.key other-ca.pem other-ca.key
  other-client.pem other-client.key server-otherroot.pem server-otherroot.key"
# Certificates that must stay valid for at least a day more.
LIVE="ca.pem server.pem server-wrongname.pem client.pem client-renewed.pem other-ca.pem other-client.pem
  server-otherroot.pem"

# Two runs on the same directory (parallel test binaries) must not interleave.
exec 9<"$OUT"
flock -w 60 9

complete_and_valid() {
  for f in $FILES; do [ -s "$OUT/$f" ] || return 1; done
  for f in $LIVE; do
    openssl x509 -in "$OUT/$f" -noout -checkend 86400 >/dev/null 2>&1 || return 1
  done
  for f in server.pem server-wrongname.pem client.pem client-renewed.pem; do
    openssl verify -CAfile "$OUT/ca.pem" "$OUT/$f" >/dev/null 2>&1 || return 1
  done
  for f in other-client.pem server-otherroot.pem; do
    openssl verify -CAfile "$OUT/other-ca.pem" "$OUT/$f" >/dev/null 2>&1 || return 1
  done
  return 0
}

if complete_and_valid; then
  exit 0
fi

WORK=$(mktemp -d "$OUT/.make-pki.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
trap 'exit 130' INT TERM

new_key() {
  (umask 077 && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$WORK/$1" 2>/dev/null)
}

# Self-signed root: NAME.pem/NAME.key, subject CN.
new_root() {
  name=$1 cn=$2
  new_key "$name.key"
  cat >"$WORK/$name-req.cnf" <<EOF
[ req ]
distinguished_name = dn
prompt = no
x509_extensions = root_ext
[ dn ]
CN = $cn
O = Quorvel test
[ root_ext ]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
EOF
  openssl req -new -x509 -config "$WORK/$name-req.cnf" -key "$WORK/$name.key" \
    -sha256 -days 3650 -set_serial "0x$(openssl rand -hex 16)" -out "$WORK/$name.pem"
  mkdir -p "$WORK/$name-db/certs"
  : >"$WORK/$name-db/index.txt"
  cat >"$WORK/$name-ca.cnf" <<EOF
[ ca ]
default_ca = test_ca
[ test_ca ]
database = $WORK/$name-db/index.txt
new_certs_dir = $WORK/$name-db/certs
certificate = $WORK/$name.pem
private_key = $WORK/$name.key
rand_serial = yes
default_md = sha256
policy = any_name
unique_subject = no
copy_extensions = none
email_in_dn = no
[ any_name ]
commonName = supplied
organizationName = optional
EOF
}

# Leaf certificate signed by ROOT: NAME.pem/NAME.key.
#   leaf ROOT NAME CN EKU SAN VALIDITY...   (VALIDITY: -days N or -startdate X -enddate Y)
leaf() {
  root=$1 name=$2 cn=$3 eku=$4 san=$5
  shift 5
  new_key "$name.key"
  openssl req -new -key "$WORK/$name.key" -subj "/O=Quorvel test/CN=$cn" -out "$WORK/$name.csr"
  cat >"$WORK/$name-ext.cnf" <<EOF
[ leaf_ext ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = $eku
subjectAltName = $san
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
EOF
  openssl ca -batch -notext -preserveDN -config "$WORK/$root-ca.cnf" -in "$WORK/$name.csr" \
    -out "$WORK/$name.pem" -extfile "$WORK/$name-ext.cnf" -extensions leaf_ext "$@" 2>"$WORK/ca.log" ||
    { cat "$WORK/ca.log" >&2; exit 1; }
}

new_root ca "Quorvel Test Root CA"
new_root other-ca "Quorvel Untrusted Test Root CA"
leaf ca server api.test.quorvel.example serverAuth "$SERVER_SAN" -days 365
leaf ca server-expired api.test.quorvel.example serverAuth "$SERVER_SAN" \
  -startdate 20200101000000Z -enddate 20200201000000Z
leaf ca server-wrongname wrong.example serverAuth "DNS:wrong.example" -days 365
leaf ca client "$CLIENT_CN" clientAuth "DNS:$CLIENT_CN" -days 90
leaf ca client-renewed "$CLIENT_CN" clientAuth "DNS:$CLIENT_CN" -days 90
leaf other-ca other-client "$CLIENT_CN" clientAuth "DNS:$CLIENT_CN" -days 90
leaf other-ca server-otherroot api.test.quorvel.example serverAuth "$SERVER_SAN" -days 365

# Sanity of what was made, before anything replaces the old set.
for f in server server-wrongname client client-renewed; do
  openssl verify -CAfile "$WORK/ca.pem" "$WORK/$f.pem" >/dev/null
done
openssl verify -CAfile "$WORK/other-ca.pem" "$WORK/other-client.pem" >/dev/null
openssl verify -CAfile "$WORK/other-ca.pem" "$WORK/server-otherroot.pem" >/dev/null
if openssl verify -CAfile "$WORK/ca.pem" "$WORK/other-client.pem" >/dev/null 2>&1; then
  echo "make-pki: other-client unexpectedly verifies against the test root" >&2
  exit 1
fi
if openssl verify -CAfile "$WORK/ca.pem" "$WORK/server-expired.pem" >/dev/null 2>&1; then
  echo "make-pki: server-expired unexpectedly verifies" >&2
  exit 1
fi

for f in $FILES; do
  case $f in *.key) chmod 0600 "$WORK/$f" ;; *) chmod 0644 "$WORK/$f" ;; esac
  mv -f "$WORK/$f" "$OUT/$f"
done
exit 0
