#!/usr/bin/env bash
# The TLS tests' certificates, made with the openssl CLI in DIR: ca.pem (the
# CA the workstation trusts), other-ca.pem (another CA of the same name: only
# its key tells them apart), both.pem (the two), and the service's
# certificates with their keys: service (for localhost and 127.0.0.1, by
# ca), foreign (the same names, by other-ca), elsewhere (other names, by ca),
# expired (by ca, valid in January 2020), wildcard (*.localhost, by ca),
# for-clients (the service's names, by ca, but meant for TLS clients only),
# forged (the service's names, by forged-ca: a root of ca's name and serial
# number under a key of its own) in forged-chain.pem with that root;
# empty.pem, broken.pem and truncated.pem (the CA, then a certificate cut
# short) are CA files the client refuses.
# usage: tls-certificates.sh DIR
set -euo pipefail
cd "$1"
quiet() { "$@" >/dev/null 2>&1 || { echo "failed: $*"; "$@"; exit 1; }; }
make_ca() {  # $1 name
  quiet openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.pem" -days 30 \
    -subj "/CN=Tolvar Test CA" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign"
}
make_ca ca
make_ca other-ca
cat >ca.cnf <<'EOF'
[ca]
default_ca = test
[test]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = any
copy_extensions = none
[any]
commonName = supplied
[service]
basicConstraints = CA:FALSE
extendedKeyUsage = serverAuth
subjectAltName = $ENV::TEST_SAN
[client]
basicConstraints = CA:FALSE
extendedKeyUsage = clientAuth
subjectAltName = $ENV::TEST_SAN
EOF
echo 1000 >serial
: >index.txt
sign() {  # $1 name, $2 issuing CA, $3 subjectAltName, then the validity options
  local name=$1 issuer=$2 san=$3
  shift 3
  quiet openssl req -newkey rsa:2048 -nodes -keyout "$name.key" -out "$name.csr" -subj "/CN=$name"
  TEST_SAN=$san quiet openssl ca -batch -config ca.cnf -extensions "${TEST_EXTENSIONS:-service}" -cert "$issuer.pem" \
    -keyfile "$issuer.key" -in "$name.csr" -out "$name.pem" -notext "$@"
}
sign service ca "DNS:localhost,IP:127.0.0.1" -days 30
sign foreign other-ca "DNS:localhost,IP:127.0.0.1" -days 30
sign elsewhere ca "DNS:elsewhere.example,IP:192.0.2.1" -days 30
sign expired ca "DNS:localhost,IP:127.0.0.1" -startdate 20200101000000Z -enddate 20200201000000Z
sign wildcard ca "DNS:*.localhost" -days 30
TEST_EXTENSIONS=client sign for-clients ca "DNS:localhost,IP:127.0.0.1" -days 30
serial=$(openssl x509 -in ca.pem -noout -serial)
quiet openssl req -x509 -newkey rsa:2048 -nodes -keyout forged-ca.key -out forged-ca.pem -days 30 \
  -subj "/CN=Tolvar Test CA" -set_serial "0x${serial#serial=}" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign"
sign forged forged-ca "DNS:localhost,IP:127.0.0.1" -days 30
cat forged.pem forged-ca.pem >forged-chain.pem
printf 'not a certificate\n' >empty.pem
printf -- '-----BEGIN CERTIFICATE-----\nAAAA====\n-----END CERTIFICATE-----\n' >broken.pem
{ cat ca.pem; head -n 5 other-ca.pem; } >truncated.pem
cat other-ca.pem ca.pem >both.pem

