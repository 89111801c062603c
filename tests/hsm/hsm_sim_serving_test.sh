#!/usr/bin/env bash
# tolvar-hsm-sim serves one request at a time: a client that floods it or
# trickles a request holds the others back no longer than the service's
# bounds (64 KiB, 10 s), which are the request's and not the script's
# answer's, and a standard output closed after the listening line (the usual
# harness) does not end it on the next request.
#
#   hsm_sim_serving_test.sh PATH/TO/tolvar-hsm-sim SERVICE_NAMESPACE
set -uo pipefail
sim=$1
namespace=$2
root=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; rm -rf "$root"' EXIT
failures=0
fail() { echo "FAIL [$case_name]: $*"; failures=$((failures + 1)); }

# A request up to its text, so that what follows is read as the text.
opening="<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:ns1=\"$namespace\"><SOAP-ENV:Body><ns1:callBusiness_fzyw><ns1:in0>"
request() {  # TEXT
  local body="$opening$1</ns1:in0></ns1:callBusiness_fzyw></SOAP-ENV:Body></SOAP-ENV:Envelope>"
  printf 'POST /WebServiceTz/services/callBusiness HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s' \
    "${#body}" "$body"
}
# One request on a connection of its own; its reply in FILE.
ask() {  # PORT TEXT FILE
  timeout 30 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1" && printf "%s" "$2" >&3 && cat <&3' _ "$1" "$(request "$2")" > "$3"
}
# Starts the service with its standard output on a pipe; sets port and pid.
start() {  # ARGUMENTS...
  mkfifo "$root/$case_name.fifo"
  "$sim" --port 0 --idle-exit 60 "$@" > "$root/$case_name.fifo" 2> "$root/$case_name.err" &
  pid=$!
  pids+=("$pid")
  exec 4< "$root/$case_name.fifo"
  read -r line <&4
  port=${line##*:}
}

case_name=closed-standard-output
start --requests 2
exec 4<&-  # the harness has what it wanted and closes the pipe
ask "$port" first "$root/reply1"
ask "$port" second "$root/reply2"
wait "$pid"
status=$?
[ "$status" = 0 ] || fail "exit status $status after two requests (141: SIGPIPE): $(cat "$root/$case_name.err")"
grep -q "RETCODE" "$root/reply2" || fail "no reply to the second request: $(cat "$root/reply2")"

# A client that declares 200 MiB and sends 1 MiB, then waits: the next request
# is answered at once, not after the flood's receive time-out.
case_name=flooding-client
start --log "$root/flood.log"
exec 4<&-
{ printf 'POST / HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nContent-Length: 209715200\r\n\r\n'
  printf '%s' "$opening"; head -c 1048576 /dev/zero | tr '\0' a; sleep 30; } 2>/dev/null | timeout 40 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1"; cat >&3' _ "$port" 2>/dev/null &
pids+=($!)
sleep 1
started=$SECONDS
ask "$port" after-the-flood "$root/reply3"
took=$((SECONDS - started))
grep -q "RETCODE" "$root/reply3" || fail "no reply after the flood: $(cat "$root/reply3")"
[ "$took" -le 5 ] || fail "the flood held the next request for $took s"
kill "$pid" 2>/dev/null

# A client that trickles its request a byte every half second, for ever: the
# next request waits no longer than the 10-second bound, with a margin.
case_name=trickling-client
start --log "$root/trickle.log"
exec 4<&-
{ printf 'POST / HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nContent-Length: 60000\r\n\r\n%s' "$opening"
  for _ in $(seq 80); do printf 'a'; sleep 0.5; done; } 2>/dev/null |
  timeout 45 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1"; cat >&3' _ "$port" 2>/dev/null &
pids+=($!)
sleep 1
started=$SECONDS
ask "$port" after-the-trickle "$root/reply4"
took=$((SECONDS - started))
grep -q "RETCODE" "$root/reply4" || fail "no reply after the trickle: $(cat "$root/reply4")"
[ "$took" -le 20 ] || fail "the trickle held the next request for $took s"
kill "$pid" 2>/dev/null

# A raw answer the script delays past the request's bound still goes out
# whole: the bound is the request's, not the script's answer.
case_name=raw-answer-after-a-long-delay
printf '%s\n' 'delay 11' 'raw close HTTP/1.1 200 OK\x0D\x0AContent-Length: 7\x0D\x0A\x0D\x0Alate ok' > "$root/late.script"
start --requests 1 --script "$root/late.script" --log "$root/late.log"
exec 4<&-
ask "$port" late "$root/reply5"
grep -q "late ok" "$root/reply5" || fail "the delayed raw answer did not go out: '$(cat "$root/reply5")'"
kill "$pid" 2>/dev/null

# Over TLS, a client that stops reading a long reply holds the next one no
# longer than the 10-second send bound, as over plain HTTP, and the service
# does not spin meanwhile.
case_name=tls-client-that-stops-reading
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$root/tls.key" -out "$root/tls.pem" >/dev/null 2>&1 || fail "openssl could not make a certificate"
printf 'reply <RETCODE>1</RETCODE><RETTEXT>%s</RETTEXT>\n' "$(head -c 4194304 /dev/zero | tr '\0' a)" > "$root/long.script"
start --script "$root/long.script" --log "$root/tls.log" --tls-cert "$root/tls.pem" --tls-key "$root/tls.key"
exec 4<&-
tls_ask() {  # PORT TEXT FILE
  { request "$2"; sleep 30; } | timeout 30 openssl s_client -connect "127.0.0.1:$1" -quiet > "$3" 2>/dev/null
}
# Its standard output a pipe no one reads: it stops reading the connection.
{ request stalled; sleep 40; } | timeout 40 openssl s_client -connect "127.0.0.1:$port" -quiet 2>/dev/null |
  sleep 40 &
pids+=($!)
sleep 1
started=$SECONDS
tls_ask "$port" after-the-stall "$root/reply6" &
asking=$!
while kill -0 "$asking" 2>/dev/null && ! grep -q "RETCODE" "$root/reply6" 2>/dev/null; do sleep 0.2; done
took=$((SECONDS - started))
kill "$asking" 2>/dev/null
grep -q "RETCODE" "$root/reply6" || fail "no reply after the stalled TLS client"
[ "$took" -le 20 ] || fail "the stalled TLS client held the next request for $took s"
busy=$(ps -o times= -p "$pid" | tr -d ' ')
[ "${busy:-0}" -le 5 ] || fail "the service spent $busy s of processor time on a stalled client"
kill "$pid" 2>/dev/null

[ "$failures" = 0 ] && echo "tolvar-hsm-sim serving: all cases passed"
exit $((failures > 0))
