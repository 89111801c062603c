#!/usr/bin/env bash
# The Win32 TLS client (SChannel, under Wine) against peers on loopback: a
# Node peer of the tests' own (tls_peer.js) with certificates made here by a
# throw-away CA. Each case runs tolvar-tls-probe and checks the check it
# names, and for the refusals that they come within the bounds.
# usage: check-tls.sh WINE_RUN TLS_PROBE TLS_PEER_JS
set -euo pipefail
shopt -s extglob
wine_run=$(realpath "$1")
probe=$(realpath "$2")
peer_js=$(realpath "$3")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
peer=""
cleanup() {
  if [ -n "$peer" ]; then kill "$peer" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

# --- Certificates of a throw-away CA (tls-certificates.sh says which).
bash "$here/tls-certificates.sh" "$work"

# --- The cases.
start_peer() {  # the mode and its arguments
  if [ -n "$peer" ]; then kill "$peer" 2>/dev/null || true; wait "$peer" 2>/dev/null || true; fi
  : >port
  node "$peer_js" "$@" >port &
  peer=$!
  for _ in $(seq 50); do [ -s port ] && break; sleep 0.1; done
  port=$(head -n 1 port)
  [ -n "$port" ] || { echo "the peer ($*) did not start"; exit 1; }
}
fail=0
# $1 case, $2 host, $3 CA file ("-": the system's), $4 seconds, $5 the check
# expected (a pattern), $6 the longest the start may take in milliseconds.
expect() {
  local output
  output=$("$wine_run" "$probe" "$2" "$port" "$3" "$4" 2>&1 || true)
  local check ms
  check=$(sed -n 's/^check: //p' <<<"$output" | tr -d '\r')
  ms=$(sed -n 's/^milliseconds: //p' <<<"$output" | tr -d '\r')
  # shellcheck disable=SC2053
  if [[ "$check" != $5 ]] || [ -z "$ms" ] || [ "$ms" -gt "$6" ]; then
    echo "FAILED: $1: expected $5 within $6 ms, got:"; echo "$output"
    fail=1
  elif [ "$5" = Passed ] && ! grep -q '^reply: HTTP/1.1 200 OK' <<<"$output"; then
    echo "FAILED: $1: no reply through the session:"; echo "$output"
    fail=1
  else
    echo "ok: $1 ($check, $ms ms: $(sed -n 's/^reason: //p' <<<"$output" | tr -d '\r'))"
  fi
}

start_peer tls service.pem service.key
expect "CA file, host by name" localhost ca.pem 20 Passed 15000
expect "CA file, host by address" 127.0.0.1 ca.pem 20 Passed 15000
expect "CA file with another CA beside" localhost both.pem 20 Passed 15000
expect "system roots do not hold the test CA" localhost - 20 Chain 15000
expect "another CA of the same name" localhost other-ca.pem 20 Chain 15000
expect "CA file missing" localhost missing.pem 20 CaFile 15000
expect "CA file without certificates" localhost empty.pem 20 CaFile 15000
expect "CA file with a broken certificate" localhost broken.pem 20 CaFile 15000
expect "CA file with a certificate cut short" localhost truncated.pem 20 CaFile 15000

start_peer tls foreign.pem foreign.key
expect "certificate from another CA" localhost ca.pem 20 Chain 15000

# A root that copies the CA's name and serial number, sent with the chain:
# only its key (and so its bytes) differ from the CA file's.
start_peer tls forged-chain.pem forged.key
expect "a forged root of the CA's name and serial" localhost ca.pem 20 Chain 15000

start_peer tls elsewhere.pem elsewhere.key
expect "right CA, other host name" localhost ca.pem 20 HostName 15000
expect "right CA, other address" 127.0.0.1 ca.pem 20 HostName 15000

start_peer tls expired.pem expired.key
expect "expired" localhost ca.pem 20 Validity 15000

start_peer tls for-clients.pem for-clients.key
expect "right CA and names, meant for clients only" localhost ca.pem 20 Chain 15000

start_peer tls wildcard.pem wildcard.key
expect "wildcard matches no bare name" localhost ca.pem 20 HostName 15000

start_peer plain
expect "plain HTTP peer" localhost ca.pem 20 Handshake 15000

start_peer random
expect "random bytes" localhost ca.pem 20 Handshake 15000

# A peer that never answers the hello: the start ends at its deadline
# (3 s; the margin covers a slow machine, not a wait of its own).
start_peer stall
expect "stalled handshake" localhost ca.pem 3 TimedOut 8000

start_peer old service.pem service.key
expect "TLS 1.1 peer" localhost ca.pem 20 "@(Handshake|Version)" 15000

exit "$fail"
