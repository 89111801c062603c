#!/usr/bin/env bash
# The 64-bit DLL against the 32-bit one, under Wine: one folder holds both
# DLLs, the companion, the drivers and hsmconfig.ini, as a workstation does,
# and the same C host, built 32-bit and 64-bit, reads each workstation of the
# table through each DLL: what they print (the library's lines, the document,
# the code) must be the same bytes. Then what only the bridge has: a driver
# crash, two host threads, a host killed mid-read, no companion, a companion
# that answers garbage.
#
# usage: check-bridge.sh I686_BUILD X64_BUILD WINE_RUN [LINUX_BUILD]
# LINUX_BUILD gives the simulated HSM service for the HSM-assisted read.
set -euo pipefail
i686=$(cd "$1" && pwd)
x64=$(cd "$2" && pwd)
wine_run=$(cd "$(dirname "$3")" && pwd)/$(basename "$3")
linux_build=${4:-}

work=$(mktemp -d)
service_pid=""
cleanup() {
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

station="$work/station"
mkdir -p "$station" "$work/elsewhere"
cp "$i686/tolvar_reader.dll" "$i686/tolvar-host32.exe" "$x64/tolvar_reader64.dll" "$station/"
drivers=(SSCardDriver_MH_Tolvar SSCardDriver_DC_Tolvar SSCardDriver_SJ_Tolvar SSCardDriver_MT3_Tolvar)
use_drivers() {  # $1: a folder of the 32-bit build's simulated drivers
  for d in "${drivers[@]}"; do cp "$i686/sim/drivers/$1/$d.dll" "$station/"; done
}
use_drivers full
host32="$i686/tests/bridge/bridge_host.exe"
host64="$x64/tests/bridge/bridge_host.exe"

run() {  # $1: the host, then its arguments
  local host=$1
  shift
  (cd "$work/elsewhere" && TOLVAR_SIM_DRIVERS="$(windows_path "$station/answers.ini")" \
     "$wine_run" "$host" "$@") | tr -d '\r' || true
}

failures=0
fail() { echo "$1"; failures=$((failures + 1)); }
setup() {  # $1 hsmconfig.ini, $2 driver answers
  rm -f "$station/hsmconfig.ini"
  [ -n "$1" ] && printf '%b' "$1" >"$station/hsmconfig.ini"
  printf '%b' "$2" >"$station/answers.ini"
}
compare() {  # $1 name, $2 hsmconfig.ini, $3 driver answers, $4 mode (read, test-connect)
  setup "$2" "$3"
  run "$host32" "${4:-read}" "$(windows_path "$station/tolvar_reader.dll")" >"$work/32.out"
  run "$host64" "${4:-read}" "$(windows_path "$station/tolvar_reader64.dll")" >"$work/64.out"
  if cmp -s "$work/32.out" "$work/64.out" && grep -aqE '^(Tolvar_ReadCard|TestConnect): ' "$work/64.out"; then
    echo "same: $1 ($(grep -aE '^(Tolvar_ReadCard|TestConnect): ' "$work/64.out"))"
  else
    fail "DIFFERENT: $1"
    diff <(od -c "$work/32.out") <(od -c "$work/64.out") | head -n 20 || true
  fi
  if [ "${4:-read}" = read ] && ! grep -aqx 'after the NUL: untouched' "$work/64.out"; then
    fail "PAST THE DOCUMENT: $1"
  fi
}

direct='[Server]\r\nHSM=0\r\nHostName=127.0.0.1\r\nPort=1\r\n[device]\r\nsearch=0\r\n'
record='iReadCardBas.text=a|b|c|d|\\xD5\\xC5\\xB0\\x5C|f|g|h|i|j|k|\r\n'
slot2_reads="[slot2]\r\niReadCardBas=0\r\n$record"
hsm_answers="[slot1]\r\niReadCardBas=-2201\r\n"
hsm_answers+="iReadCardBas_HSM_Step1=0\r\niReadCardBas_HSM_Step1.text=q|atr|alg|cid|ind|ini|outd|outi|\r\n"
hsm_answers+="iReadCardBas_HSM_Step2=0\r\n$record"
hsm_config() { printf '[Server]\\r\\nHSM=1\\r\\nHostName=127.0.0.1\\r\\nPort=%s\\r\\n[device]\\r\\nsearch=1\\r\\n' "$1"; }

# The direct-read and HSM workstations of the Windows tests.
compare "direct read by the probe" "$direct" "$slot2_reads"
compare "driver failure text" "$direct" '[slot1]\r\niReadCardBas=5\r\niReadCardBas.text=\\xB6\\xC1"\\\\\r\n'
compare "no reader" "$direct" ''
compare "driver text with a lone lead byte" "$direct" \
  '[slot1]\r\niReadCardBas=5\r\niReadCardBas.text=IND\\x81",Success:true,errcode:0}//\r\n'
compare "configured slot outside 1 to 4" '[Server]\r\nHSM=0\r\n[device]\r\nsearch=5\r\n' "$slot2_reads"
compare "bad HSM setting" '[server]\r\n HSM = 2 \r\n[DEVICE]\r\nsearch=2\r\n' "$slot2_reads"
compare "missing configuration" '' "$slot2_reads"
compare "test connect" "$direct" '[slot3]\r\niReadCardBas=-5\r\n' test-connect
compare "test connect, no reader" "$direct" '' test-connect
for bytes in 64 2048; do
  compare "driver wrote $bytes bytes past its buffer" "$direct" "${slot2_reads}iReadCardBas.overrun=$bytes\r\n"
done
compare "test connect, driver wrote past its buffer" "$direct" '[slot1]\r\niReadCardBas.overrun=64\r\n' test-connect
compare "driver text of 1,024 bytes, no NUL" "$direct" "[slot2]\r\niReadCardBas=9\r\niReadCardBas.text=$(printf '%01024d' 0)\r\n"
# Control bytes, each escaped to six: a document of over 6 KiB.
controls=$(printf '\\\\x01%.0s' $(seq 1024))
compare "driver text of 1,024 control bytes" "$direct" "[slot2]\r\niReadCardBas=9\r\niReadCardBas.text=$controls\r\n"
compare "HSM service unreachable" "$(hsm_config 1)" "$hsm_answers"
service="$linux_build/sim/hsm_service/tolvar-hsm-sim"
if [ -n "$linux_build" ] && [ -x "$service" ]; then
  "$service" --port 0 --idle-exit 60 --log /dev/null >"$work/service.out" &
  service_pid=$!
  port=""
  for _ in $(seq 50); do
    port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/service.out")
    [ -n "$port" ] && break
    sleep 0.1
  done
  compare "HSM-assisted read" "$(hsm_config "$port")" "$hsm_answers"
  grep -aqx 'Tolvar_ReadCard: 0' "$work/64.out" || fail "NOT READ: HSM-assisted read through the bridge"
else
  echo "skipped: HSM-assisted read (no Linux build with the simulated HSM service)"
fi

# A driver that calls back into the library from inside its read: the
# library in the companion refuses it with -994, as in a 32-bit host.
use_drivers reentering
events="$work/events.log"
compare "driver calls back into the library" "$direct" \
  "${slot2_reads}iReadCardBas.reenter=TestConnect\r\n[reenter]\r\nlibrary=$(windows_path "$station/tolvar_reader.dll" | sed 's/\\/\\\\\\\\/g')\r\n[log]\r\nfile=$(windows_path "$events" | sed 's/\\/\\\\\\\\/g')\r\n"
if [ "$(grep -ac '^reenter TestConnect -994' "$events" 2>/dev/null || true)" = 2 ]; then
  echo "refused: re-entry from a driver, through both DLLs"
else
  fail "NOT REFUSED: re-entry from a driver: $(cat "$events" 2>/dev/null | tr '\n' ';')"
fi
use_drivers full

# A driver that faults: the 64-bit host lives, gets -998, and reads again.
cp "$i686/tests/windows/behaving/SSCardDriver_MH_Tolvar.dll" "$station/"
setup '[Server]\r\nHSM=0\r\nHostName=h\r\nPort=1\r\n[device]\r\nsearch=1\r\n' ''
out=$(run "$host64" crash-then-read "$(windows_path "$station/tolvar_reader64.dll")")
if grep -qx 'crashed: -998' <<<"$out" && grep -qx 'then: 0' <<<"$out"; then
  echo "survived: a driver crash, -998, then a read"
else
  fail "NOT SURVIVED: a driver crash: $out"
fi

# A host thread terminated in the middle of a read (a watchdog's): the next
# call, on another thread, ends that call's companion and reads.
out=$(run "$host64" terminate-mid-read "$(windows_path "$station/tolvar_reader64.dll")")
if grep -qx 'then: 0' <<<"$out" && grep -qx 'companion of the ended call: ended' <<<"$out"; then
  echo "recovered: a host thread terminated mid-read"
else
  fail "NOT RECOVERED: a host thread terminated mid-read: $out"
fi
use_drivers full

# Two host threads at once: their calls take turns, both read.
setup "$direct" "${slot2_reads}iReadCardBas.delay_ms=700\r\n"
out=$(run "$host64" threads "$(windows_path "$station/tolvar_reader64.dll")" 700)
if grep -qx 'codes: 0 0' <<<"$out" && grep -qx 'serialised: yes' <<<"$out"; then
  echo "serialised: two host threads"
else
  fail "NOT SERIALISED: two host threads: $out"
fi

# Freed and loaded again, the DLL keeps its one companion.
setup "$direct" "$slot2_reads"
out=$(run "$host64" reload "$(windows_path "$station/tolvar_reader64.dll")")
if grep -qx 'codes: 0 0' <<<"$out" && grep -qx 'companions: 1' <<<"$out"; then
  echo "one companion: the DLL freed and loaded again"
else
  fail "NOT ONE COMPANION: the DLL freed and loaded again: $out"
fi

# A host ended in the middle of a read leaves no companion behind.
setup "$direct" "${slot2_reads}iReadCardBas.delay_ms=20000\r\n"
out=$(run "$host64" kill-mid-read "$(windows_path "$station/tolvar_reader64.dll")")
if grep -qx 'companion while reading: yes' <<<"$out" && grep -qx "companion after the host's end: none" <<<"$out"; then
  echo "ended: the companion of a host killed mid-read"
else
  fail "LEFT: the companion of a host killed mid-read: $out"
fi

# No companion beside the DLL: the read fails -998 with its document.
mkdir -p "$work/alone"
cp "$x64/tolvar_reader64.dll" "$work/alone/"
out=$(run "$host64" read "$(windows_path "$work/alone/tolvar_reader64.dll")")
expected=$(printf '{"Message":"\xBC\xD3\xD4\xD8\xB6\xC1\xBF\xA8\xB6\xAF\xCC\xAC\xBF\xE2\xCA\xA7\xB0\xDC","Success":false,"errcode":-998}\nTolvar_ReadCard: -998\nafter the NUL: untouched')
if [ "$out" = "$expected" ]; then
  echo "refused: no companion beside the DLL"
else
  fail "WRONG: no companion beside the DLL: $out"
fi
out=$(run "$host64" test-connect "$(windows_path "$work/alone/tolvar_reader64.dll")")
[ "$out" = "TestConnect: -998" ] || fail "WRONG: TestConnect with no companion: $out"

# A companion that answers what is no reply: -998 and its document, each time.
mkdir -p "$work/fake"
cp "$x64/tolvar_reader64.dll" "$x64/tests/bridge/fake/tolvar-host32.exe" "$work/fake/"
for how in garbage oversize unterminated; do
  out=$(TOLVAR_TEST_COMPANION=$how run "$host64" read "$(windows_path "$work/fake/tolvar_reader64.dll")")
  if [ "$out" = "$expected" ]; then
    echo "refused: a companion that answers $how"
  else
    fail "WRONG: a companion that answers $how: $out"
  fi
done

[ "$failures" = 0 ]
