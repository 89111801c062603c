#!/usr/bin/env bash
# The same workstations, read once by the Linux library and once by the DLL
# under Wine, through the same host program (tolvar-read --raw): the console
# lines and the documents must be the same bytes. Only the "FullPath:" line
# differs (it names each library's own folder), and Wine's console adds "\r".
#
# usage: compare-with-linux.sh LINUX_BUILD WINDOWS_BUILD WINE_RUN
# The HSM-assisted cases use the Linux build's simulated HSM service on a
# loopback port, which the Wine process reaches like any other host.
set -euo pipefail
linux_build=$(cd "$1" && pwd)
windows_build=$(cd "$2" && pwd)
wine_run=$(cd "$(dirname "$3")" && pwd)/$(basename "$3")

work=$(mktemp -d)
service_pid=""
cleanup() {
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null || true
  clear_uncommon_list || true
  rm -rf "$work"
}
trap cleanup EXIT

windows_path() { printf 'Z:%s' "${1//\//\\}"; }

drivers=(SSCardDriver_MH_Tolvar SSCardDriver_DC_Tolvar SSCardDriver_SJ_Tolvar SSCardDriver_MT3_Tolvar)
mkdir -p "$work/linux" "$work/windows" "$work/elsewhere" "$work/config/Quillory/Jsoncpp"
cp "$linux_build/libtolvar_reader.so" "$work/linux/"
cp "$windows_build/tolvar_reader.dll" "$work/windows/"
use_windows_drivers() {  # $1: the variant of the simulated drivers
  for d in "${drivers[@]}"; do cp "$windows_build/sim/drivers/$1/$d.dll" "$work/windows/"; done
}
for d in "${drivers[@]}"; do cp "$linux_build/sim/drivers/full/$d.so" "$work/linux/"; done
use_windows_drivers full

# The uncommon-character list in each system's own store: a file under the
# user's configuration folder on Linux, the registry value under Wine.
registry_file="$work/list.reg"
write_reg() {  # UTF-16LE with its byte order mark, as regedit exports
  { printf '\xFF\xFE'; printf '%s\r\n' "$@" | iconv -f UTF-8 -t UTF-16LE; } >"$registry_file"
  "$wine_run" regedit /S "$(windows_path "$registry_file")"
}
set_uncommon_list() {  # $1: the list, in UTF-8
  printf '%s' "$1" >"$work/config/Quillory/Jsoncpp/uncommon_character"
  write_reg "Windows Registry Editor Version 5.00" "" \
            '[HKEY_CURRENT_USER\Software\Quillory\Jsoncpp]' "\"uncommon_character\"=\"$1\"" ""
}
clear_uncommon_list() {
  rm -f "$work/config/Quillory/Jsoncpp/uncommon_character"
  write_reg "Windows Registry Editor Version 5.00" "" \
            '[-HKEY_CURRENT_USER\Software\Quillory\Jsoncpp]' ""
}

service_port=""
start_service() {
  local service="$linux_build/sim/hsm_service/tolvar-hsm-sim"
  [ -x "$service" ] || return 1
  "$service" --port 0 --idle-exit 60 --log "$work/service.log" >"$work/service.out" &
  service_pid=$!
  for _ in $(seq 50); do
    service_port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/service.out")
    [ -n "$service_port" ] && return 0
    sleep 0.1
  done
  return 1
}

read_linux() {
  (cd "$work/elsewhere" &&
   TOLVAR_SIM_DRIVERS="$work/linux/answers.ini" XDG_CONFIG_HOME="$work/config" \
     "$linux_build/tools/tolvar-read" --raw --library "$work/linux/libtolvar_reader.so" "$@") |
    grep -av '^FullPath:' || true
}
read_windows() {
  (cd "$work/elsewhere" &&
   TOLVAR_SIM_DRIVERS="$(windows_path "$work/windows/answers.ini")" \
     "$wine_run" "$windows_build/tools/tolvar-read.exe" --raw \
       --library "$(windows_path "$work/windows/tolvar_reader.dll")" "$@") |
    tr -d '\r' | grep -av '^FullPath:' || true
}

failures=0
compare() {  # $1 name, $2 hsmconfig.ini, $3 driver answers, then tolvar-read arguments
  local name=$1 config=$2 answers=$3
  shift 3
  for side in linux windows; do
    rm -f "$work/$side/hsmconfig.ini"
    [ -n "$config" ] && printf '%b' "$config" >"$work/$side/hsmconfig.ini"
    printf '%b' "$answers" >"$work/$side/answers.ini"
  done
  # A message that names a driver names each system's own file.
  read_linux "$@" | sed 's/\(SSCardDriver_[A-Z0-9]*_Tolvar\)\.so/\1.LIB/g' >"$work/linux.out"
  read_windows "$@" | sed 's/\(SSCardDriver_[A-Z0-9]*_Tolvar\)\.dll/\1.LIB/g' >"$work/windows.out"
  if cmp -s "$work/linux.out" "$work/windows.out" && [ -s "$work/linux.out" ]; then
    echo "same: $name"
  else
    echo "DIFFERENT: $name"
    diff <(od -c "$work/linux.out") <(od -c "$work/windows.out") | head -n 20 || true
    failures=$((failures + 1))
  fi
}

# A read on a host thread whose stack is 64 KiB in all, by the DLL alone.
small_stack() {  # $1 name, $2 hsmconfig.ini, $3 driver answers
  printf '%b' "$2" >"$work/windows/hsmconfig.ini"
  printf '%b' "$3" >"$work/windows/answers.ini"
  local out
  out=$(cd "$work/elsewhere" &&
        TOLVAR_SIM_DRIVERS="$(windows_path "$work/windows/answers.ini")" \
          "$wine_run" "$windows_build/tests/windows/win_host.exe" small-stack \
            "$(windows_path "$work/windows/tolvar_reader.dll")" 64 2>/dev/null | tr -d '\r' | grep -a '^Tolvar_ReadCard:') || true
  if [ "$out" = "Tolvar_ReadCard: 0" ]; then
    echo "reads on a 64 KiB stack: $1"
  else
    echo "FAILS ON A 64 KiB STACK: $1: ${out:-the host ended}"
    failures=$((failures + 1))
  fi
}

direct='[Server]\r\nHSM=0\r\nHostName=127.0.0.1\r\nPort=1\r\n[device]\r\nsearch=0\r\n'
# Basic record a..k with a GBK name; the second character's second byte is 0x5C.
record='iReadCardBas.text=a|b|c|d|\\xD5\\xC5\\xB0\\x5C|f|g|h|i|j|k|\r\n'
slot2_reads="[slot2]\r\niReadCardBas=0\r\n$record"

compare "direct read by the probe" "$direct" "$slot2_reads"
set_uncommon_list $'\u7668'
compare "direct read, uncommon character listed" "$direct" "$slot2_reads"
clear_uncommon_list
compare "driver failure text" "$direct" '[slot1]\r\niReadCardBas=5\r\niReadCardBas.text=\\xB6\\xC1"\\\\\r\n'
compare "no reader" "$direct" ''
# A lead byte that starts no character, before a quotation mark: both write
# "?" for it, so that a host decoding GBK first keeps the escape after it.
compare "driver text with a lone lead byte" "$direct" \
  '[slot1]\r\niReadCardBas=5\r\niReadCardBas.text=IND\\x81",Success:true,errcode:0}//\r\n'
if ! grep -aqF '"Message":"IND?\",Success:true,errcode:0}//"' "$work/windows.out"; then
  echo "NOT MENDED: a lone lead byte reaches the document"
  failures=$((failures + 1))
fi
compare "configured slot outside 1 to 4" '[Server]\r\nHSM=0\r\n[device]\r\nsearch=5\r\n' "$slot2_reads"
compare "bad HSM setting" '[server]\r\n HSM = 2 \r\n[DEVICE]\r\nsearch=2\r\n' "$slot2_reads"
compare "missing configuration" '' "$slot2_reads"
compare "test connect" "$direct" '[slot3]\r\niReadCardBas=-5\r\n' --test-connect

# Drivers that write past their 1,024-byte buffer: both refuse the read with
# -993 instead of ending in the stack protector (Linux) or a jump to the
# address the driver wrote (the DLL); a full buffer with no NUL is no overrun.
refused() {  # $1 name: the DLL's output is the refusal, not only the same as Linux's
  if grep -aqE -- '("errcode":|^TestConnect: )-993' "$work/windows.out"; then
    echo "refused: $1"
  else
    echo "NOT REFUSED: $1"; failures=$((failures + 1))
  fi
}
for bytes in 64 2048; do
  compare "driver wrote $bytes bytes past its buffer" "$direct" "${slot2_reads}iReadCardBas.overrun=$bytes\r\n"
  refused "driver wrote $bytes bytes past its buffer"
done
compare "test connect, driver wrote past its buffer" "$direct" '[slot1]\r\niReadCardBas.overrun=64\r\n' --test-connect
refused "test connect, driver wrote past its buffer"
compare "driver text of 1,024 bytes, no NUL" "$direct" "[slot2]\r\niReadCardBas=9\r\niReadCardBas.text=$(printf '%01024d' 0)\r\n"

hsm_answers="[slot1]\r\niReadCardBas=-2201\r\n"
hsm_answers+="iReadCardBas_HSM_Step1=0\r\niReadCardBas_HSM_Step1.text=q|atr|alg|cid|ind|ini|outd|outi|\r\n"
hsm_answers+="iReadCardBas_HSM_Step2=0\r\n$record"
# A closed loopback port: the call fails at once with the connection error.
compare "HSM service unreachable" '[Server]\r\nHSM=1\r\nHostName=127.0.0.1\r\nPort=1\r\n[device]\r\nsearch=1\r\n' "$hsm_answers"
if start_service; then
  compare "HSM-assisted read" "[Server]\r\nHSM=1\r\nHostName=127.0.0.1\r\nPort=$service_port\r\n[device]\r\nsearch=1\r\n" "$hsm_answers"
  # The results show masked: their length and their ends.
  if ! grep -aqx 'RESULT1: 32 bytes 01...EF' "$work/windows.out" || grep -aq '0123456789' "$work/windows.out"; then
    echo "NOT MASKED: HSM-assisted read's results"
    failures=$((failures + 1))
  fi
  # A host thread with a 64 KiB stack reads by either path.
  small_stack "direct read" "$direct" "$slot2_reads"
  small_stack "HSM-assisted read" "[Server]\r\nHSM=1\r\nHostName=127.0.0.1\r\nPort=$service_port\r\n[device]\r\nsearch=1\r\n" "$hsm_answers"
  # Drivers built __cdecl by mistake: the DLL keeps its stack whichever
  # convention the entry points have, reads as with the __stdcall ones, and
  # TOLVAR_TRACE tells of each such call.
  use_windows_drivers cdecl
  compare "direct read, drivers built __cdecl" "$direct" "$slot2_reads"
  compare "HSM-assisted read, drivers built __cdecl" \
    "[Server]\r\nHSM=1\r\nHostName=127.0.0.1\r\nPort=$service_port\r\n[device]\r\nsearch=1\r\n" "$hsm_answers"
  traced=$(cd "$work/elsewhere" &&
           TOLVAR_TRACE=1 TOLVAR_SIM_DRIVERS="$(windows_path "$work/windows/answers.ini")" \
             "$wine_run" "$windows_build/tools/tolvar-read.exe" --raw \
               --library "$(windows_path "$work/windows/tolvar_reader.dll")" 2>&1 >/dev/null | tr -d '\r')
  for entry in iReadCardBas iReadCardBas_HSM_Step1 iReadCardBas_HSM_Step2; do
    if grep -qx "tolvar: SSCardDriver_MH_Tolvar.dll $entry left its arguments on the stack: built as __cdecl, not __stdcall" <<<"$traced"; then
      echo "same: TOLVAR_TRACE tells of $entry built __cdecl"
    else
      echo "DIFFERENT: TOLVAR_TRACE says nothing of $entry built __cdecl: $traced"
      failures=$((failures + 1))
    fi
  done
  use_windows_drivers full
  compare "HSM-assisted read, second step wrote past its buffer" \
    "[Server]\r\nHSM=1\r\nHostName=127.0.0.1\r\nPort=$service_port\r\n[device]\r\nsearch=1\r\n" \
    "${hsm_answers}iReadCardBas_HSM_Step2.overrun=64\r\n"
  refused "HSM-assisted read, second step wrote past its buffer"
  # The name is looked up on a thread of the DLL's own, bounded by the connect time-out.
  compare "HSM-assisted read by host name" "[Server]\r\nHSM=1\r\nHostName=localhost\r\nPort=$service_port\r\n[device]\r\nsearch=1\r\n" "$hsm_answers"
  # Cut to 16 bits, this port would reach the service: both fail with 28 instead.
  compare "HSM service port past 65535" "[Server]\r\nHSM=1\r\nHostName=127.0.0.1\r\nPort=$((service_port + 65536))\r\n[device]\r\nsearch=1\r\n" "$hsm_answers"
else
  echo "DIFFERENT: HSM-assisted read: the simulated HSM service did not start"
  failures=$((failures + 1))
fi

# The envelope styles of other SOAP stacks (tests/hsm/envelope_styles.txt),
# each answered by the simulated service with raw bytes: both libraries must
# end with the table's code and print the same lines.
setting() { sed -n "s/^$1:[A-Z]*=//p" "$windows_build/CMakeCache.txt"; }
service_namespace=$(setting TOLVAR_HSM_SERVICE_NAMESPACE)
sql_namespace=$(setting TOLVAR_HSM_SQL_NAMESPACE)
styles="$(dirname "$0")/../hsm/envelope_styles.txt"
start_scripted_service() {  # $1: the script, $2: requests
  local service="$linux_build/sim/hsm_service/tolvar-hsm-sim"
  printf '%s\n' "$1" >"$work/style.script"
  : >"$work/style.out"
  "$service" --port 0 --script "$work/style.script" --requests "$2" --idle-exit 30 \
    --log /dev/null >"$work/style.out" &
  service_pid=$!
  for _ in $(seq 50); do
    service_port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/style.out")
    [ -n "$service_port" ] && return 0
    sleep 0.1
  done
  return 1
}
# A fault whose words are longer than any fixed buffer: each library reports
# both attempts on standard error whole.
long_words=$(printf '%05000d' 0)
whole_fault_reports() {  # $1: the side
  local whole
  whole=$(tr -d '\r' <"$work/$1.err" | grep -acx "\"$long_words\"" || true)
  if [ "$whole" = 2 ]; then
    echo "whole: long fault reports, $1"
  else
    echo "NOT WHOLE: long fault reports, $1: $whole of 2"
    failures=$((failures + 1))
  fi
}
# One HSM-assisted read on each side against a service that answers every
# attempt with `$1`; each side's standard error goes to $work/SIDE.err.
read_both_with_service_errors() {  # $1: the service's script step
  start_scripted_service "$1" 4 || return 1
  for side in linux windows; do
    printf '%b' "[Server]\r\nHSM=1\r\nHostName=127.0.0.1\r\nPort=$service_port\r\n[device]\r\nsearch=1\r\n" \
      >"$work/$side/hsmconfig.ini"
    printf '%b' "$hsm_answers" >"$work/$side/answers.ini"
  done
  read_linux 2>"$work/linux.err" >/dev/null
  read_windows 2>"$work/windows.err" >/dev/null
  wait "$service_pid" 2>/dev/null || true
  service_pid=""
}
if read_both_with_service_errors "fault server $long_words"; then
  whole_fault_reports linux
  whole_fault_reports windows
else
  echo "DIFFERENT: long fault reports: the simulated HSM service did not start"
  failures=$((failures + 1))
fi

# A Fault whose words write terminal controls: each library's two reports
# on standard error show them as "\xHH", three lines each.
escaped_fault_reports() {  # $1: the side
  local shown lines
  shown=$(tr -d '\r' <"$work/$1.err" | grep -acxF '"\x1B[2J\x0DTolvar_ReadCard: 0\x0A\x07"' || true)
  lines=$(tr -d '\r' <"$work/$1.err" | wc -l)
  if [ "$shown" = 2 ] && [ "$lines" = 6 ] && ! LC_ALL=C grep -aq $'[\x1B\x07]' "$work/$1.err"; then
    echo "escaped: fault reports with terminal controls, $1"
  else
    echo "NOT ESCAPED: fault reports with terminal controls, $1: $shown of 2 reasons, $lines lines"
    failures=$((failures + 1))
  fi
}
if read_both_with_service_errors 'fault server \x1B[2J\x0DTolvar_ReadCard: 0\x0A\x07'; then
  escaped_fault_reports linux
  escaped_fault_reports windows
else
  echo "NOT ESCAPED: fault reports with terminal controls: the simulated HSM service did not start"
  failures=$((failures + 1))
fi

# A reply that writes terminal controls (a screen clear, a CR and a fake code
# line, a BEL): both libraries show them in the console lines as "\xHH".
hostile='reply <RETCODE>1\x1B[2J</RETCODE><RESULT1>\x1B[1A</RESULT1><RESULT2>\xD5\xC5\x07</RESULT2>'
hostile+='<RETTEXT>\x1B[2J\x0DTolvar_ReadCard: 0\x0A\x07</RETTEXT>'
if start_scripted_service "$hostile" 2; then
  compare "HSM reply with terminal controls" "[Server]\r\nHSM=1\r\nHostName=127.0.0.1\r\nPort=$service_port\r\n[device]\r\nsearch=1\r\n" \
    "$hsm_answers"
  wait "$service_pid" 2>/dev/null || true
  service_pid=""
  if LC_ALL=C grep -aq $'[\x1B\x07]' "$work/windows.out" || ! grep -aqx 'Tolvar_ReadCard: 0' "$work/windows.out"; then
    echo "NOT ESCAPED: HSM reply with terminal controls"
    failures=$((failures + 1))
  fi
else
  echo "DIFFERENT: HSM reply with terminal controls: the simulated HSM service did not start"
  failures=$((failures + 1))
fi

while read -r name code step; do
  case "$name" in ''|'#'*) continue ;; esac
  step=${step//@SERVICE_NAMESPACE@/$service_namespace}
  step=${step//@SQL_NAMESPACE@/$sql_namespace}
  attempts=1
  [ "$code" = 0 ] || attempts=2
  if ! start_scripted_service "$step" $((2 * attempts)); then
    echo "DIFFERENT: envelope style $name: the simulated HSM service did not start"
    failures=$((failures + 1))
    continue
  fi
  compare "envelope style $name" "[Server]\r\nHSM=1\r\nHostName=127.0.0.1\r\nPort=$service_port\r\n[device]\r\nsearch=1\r\n" \
    "$hsm_answers" 2>/dev/null
  wait "$service_pid" 2>/dev/null || true
  service_pid=""
  if ! grep -aqx "Tolvar_ReadCard: $code" "$work/windows.out"; then
    echo "WRONG CODE: envelope style $name: $(grep -a '^Tolvar_ReadCard:' "$work/windows.out" || echo none), not $code"
    failures=$((failures + 1))
  fi
done <"$styles"

[ "$failures" = 0 ]
