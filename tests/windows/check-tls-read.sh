#!/usr/bin/env bash
# HSM-assisted reads by the DLL under Wine through TLS (SChannel), as a
# workstation makes them: tolvar-read.exe, the simulated drivers, the Linux
# build's simulated HSM service behind the Node peer of the tests' own
# (tls_peer.js) or serving HTTPS itself, certificates of a throw-away CA
# (tls-certificates.sh).
# - A read over TLS ends as the same read over plain HTTP (the same code and
#   document), and the service is sent the same request bytes.
# - Every refusal ends the read as a failed service call with the run time's
#   TLS code, the message naming the check, within the bounds.
# usage: check-tls-read.sh LINUX_BUILD WINDOWS_BUILD WINE_RUN TLS_PEER_JS
set -euo pipefail
linux_build=$(cd "$1" && pwd)
windows_build=$(cd "$2" && pwd)
wine_run=$(realpath "$3")
peer_js=$(realpath "$4")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
service_pid=""
tls_service_pid=""
peer=""
cleanup() {
  for pid in "$service_pid" "$tls_service_pid" "$peer"; do [ -n "$pid" ] && kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

windows_path() { printf 'Z:%s' "${1//\//\\}"; }
mkdir -p "$work/station" "$work/elsewhere"
bash "$here/tls-certificates.sh" "$work"
cp "$windows_build/tolvar_reader.dll" "$work/ca.pem" "$work/station/"
for d in SSCardDriver_MH_Tolvar SSCardDriver_DC_Tolvar SSCardDriver_SJ_Tolvar SSCardDriver_MT3_Tolvar; do
  cp "$windows_build/sim/drivers/full/$d.dll" "$work/station/"
done
printf '%b' '[slot1]\r\niReadCardBas=-2201\r\niReadCardBas_HSM_Step1=0\r\n' \
  'iReadCardBas_HSM_Step1.text=q|atr|alg|cid|ind|ini|outd|outi|\r\n' \
  'iReadCardBas_HSM_Step2=0\r\niReadCardBas_HSM_Step2.text=a|b|c|d|e|f|g|h|i|j|k|\r\n' >"$work/station/answers.ini"

"$linux_build/sim/hsm_service/tolvar-hsm-sim" --port 0 --idle-exit 120 --log "$work/service.log" >"$work/service.out" 2>"$work/service.err" &
service_pid=$!
service_port=""
for _ in $(seq 50); do
  service_port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/service.out")
  [ -n "$service_port" ] && break
  sleep 0.1
done
[ -n "$service_port" ] || { echo "the simulated HSM service did not start"; exit 1; }

# The peer in MODE, on PEER_PORT when set; its port in $port.
start_peer() {
  if [ -n "$peer" ]; then kill "$peer" 2>/dev/null || true; wait "$peer" 2>/dev/null || true; fi
  : >"$work/port"
  (cd "$work" && exec node "$peer_js" "$@" >"$work/port") &
  peer=$!
  for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
  port=$(head -n 1 "$work/port")
  [ -n "$port" ] || { echo "the peer ($*) did not start"; exit 1; }
}

# One read with the [Server] lines given; its output (console lines, the
# document, "Tolvar_ReadCard: CODE") in $work/read.out, its seconds in $took.
read_with() {
  printf '%b' "[Server]\r\nHSM=1\r\n$1[device]\r\nsearch=1\r\n" >"$work/station/hsmconfig.ini"
  local started=$SECONDS
  (cd "$work/elsewhere" &&
   TOLVAR_SIM_DRIVERS="$(windows_path "$work/station/answers.ini")" \
     "$wine_run" "$windows_build/tools/tolvar-read.exe" --raw \
       --library "$(windows_path "$work/station/tolvar_reader.dll")") 2>/dev/null |
    tr -d '\r' | iconv -f GBK -t UTF-8 >"$work/read.out" || true
  took=$((SECONDS - started))
}
fail=0
failed() { echo "FAILED: $1"; cat "$work/read.out"; fail=1; }
document() { grep -a '^{' "$work/read.out" || true; }
code() { sed -n 's/^Tolvar_ReadCard: //p' "$work/read.out"; }

# --- The same read, plain and over TLS, on the same port (the Host header
# names it), the peer recording what it was sent.
PEER_PORT=0 PEER_RECORD="$work/plain.request" start_peer relay "$service_port"
same_port=$port
read_with "HostName=localhost\r\nPort=$same_port\r\n"
plain_document=$(document)
plain_code=$(code)
[ "$plain_code" = 0 ] || failed "the plain read"
PEER_PORT=$same_port PEER_RECORD="$work/tls.request" start_peer proxy service.pem service.key "$service_port"
read_with "HostName=localhost\r\nPort=$same_port\r\nTLS=1\r\nTLSCAFile=ca.pem\r\n"
if [ "$(code)" != 0 ] || [ "$(document)" != "$plain_document" ]; then
  failed "the read over TLS differs from the plain read ($plain_document)"
else
  echo "ok: the read over TLS gives the plain read's code and document"
fi
if cmp -s "$work/plain.request" "$work/tls.request" && [ -s "$work/plain.request" ]; then
  echo "ok: the service got the same request bytes"
else
  echo "FAILED: the requests differ"; diff <(od -c "$work/plain.request") <(od -c "$work/tls.request") | head -n 20
  fail=1
fi
read_with "HostName=127.0.0.1\r\nPort=$same_port\r\nTLS=1\r\nTLSCAFile=ca.pem\r\n"
[ "$(code)" = 0 ] && echo "ok: over TLS to the service's address" || failed "over TLS to the service's address"

# The simulated service serving HTTPS itself (GnuTLS on the server side).
"$linux_build/sim/hsm_service/tolvar-hsm-sim" --port 0 --idle-exit 60 --tls-cert "$work/service.pem" \
  --tls-key "$work/service.key" --log "$work/tls-service.log" >"$work/tls-service.out" 2>"$work/tls-service.err" &
tls_service_pid=$!
tls_service_port=""
for _ in $(seq 50); do
  tls_service_port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/tls-service.out")
  [ -n "$tls_service_port" ] && break
  sleep 0.1
done
read_with "HostName=localhost\r\nPort=$tls_service_port\r\nTLS=1\r\nTLSCAFile=ca.pem\r\n"
if [ "$(code)" = 0 ] && [ "$(document)" = "$plain_document" ]; then
  echo "ok: the simulated service's own HTTPS gives the plain read's document"
else
  failed "the simulated service's own HTTPS"
fi
kill "$tls_service_pid" 2>/dev/null || true

# --- Refusals: $1 the case, $2 the [Server] lines, $3 the message's words,
# $4 the most seconds the read may take (Wine's start included).
refused() {
  read_with "$2"
  # SOAP_SSL_ERROR (30) - 40000.
  if [ "$(code)" != -39970 ] || ! grep -qaF "$3" "$work/read.out" || [ "$took" -gt "$4" ]; then
    failed "$1 (expected -39970 with \"$3\" within $4 s, took $took s)"
  else
    echo "ok: $1 ($took s)"
  fi
}
tls_to() { printf 'HostName=%s\\r\\nPort=%s\\r\\nTLS=1\\r\\nTLSCAFile=ca.pem\\r\\n' "$1" "$2"; }

start_peer proxy foreign.pem foreign.key "$service_port"
refused "a certificate from another CA" "$(tls_to localhost "$port")" "not from a trusted CA" 30
start_peer proxy elsewhere.pem elsewhere.key "$service_port"
refused "the right CA, another host name" "$(tls_to localhost "$port")" "for another host name" 30
start_peer proxy expired.pem expired.key "$service_port"
refused "an expired certificate" "$(tls_to localhost "$port")" "expired or not yet valid" 30
refused "a plain HTTP service with TLS=1" "$(tls_to localhost "$service_port")" "handshake failed" 30
start_peer random
refused "a peer that sends random bytes" "$(tls_to localhost "$port")" "handshake failed" 30
# Two attempts of the connect time-out (2 s) each, and Wine's start.
start_peer stall
refused "a peer that never finishes the handshake" "$(tls_to localhost "$port")" \
  "did not end within the connect time-out" 15
start_peer proxy service.pem service.key "$service_port"
refused "a CA file named by an absolute path" \
  "HostName=localhost\r\nPort=$port\r\nTLS=1\r\nTLSCAFile=$work/ca.pem\r\n" "TLSCAFile must name" 30
refused "a CA file that climbs out" \
  "HostName=localhost\r\nPort=$port\r\nTLS=1\r\nTLSCAFile=..\\\\ca.pem\r\n" "TLSCAFile must name" 30
# A TLS service read with TLS=0: a failed call, as before TLS (no HTTP reply).
read_with "HostName=localhost\r\nPort=$port\r\n"
[ "$(code)" != 0 ] && echo "ok: a TLS service with TLS=0 fails the call ($(code))" || failed "a TLS service with TLS=0"

exit "$fail"
