#!/usr/bin/env bash
# Runs one host example as a workstation runs it: the library, hsmconfig.ini
# and two simulated drivers in one folder, the example given the library's
# path. For each case it must print what `tolvar-read --utf8` prints for the
# same workstation (the library's own lines, the document decoded from GBK, the
# code) and end with the same exit status.
#
# usage: check_example.sh [--wine WINE_RUN] LIBRARY DRIVER_DIR TOOL -- EXAMPLE...
# With --wine, the programs are Windows ones, run under WINE_RUN and given
# Windows paths.
set -uo pipefail
absolute() { case "$1" in /*) printf '%s' "$1" ;; *) printf '%s/%s' "$PWD" "$1" ;; esac; }
wine_run=""
if [ "$1" = --wine ]; then wine_run=$(absolute "$2"); shift 2; fi
library=$(absolute "$1") drivers=$2 tool=$(absolute "$3")
shift 3
[ "${1:-}" = -- ] && shift
example=("$@")
[ -e "${example[0]}" ] && example[0]=$(absolute "${example[0]}")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/workstation" "$work/elsewhere"
cp "$library" "$work/workstation/"
cp "$drivers"/SSCardDriver_MH_Tolvar.* "$drivers"/SSCardDriver_DC_Tolvar.* "$work/workstation/"
staged="$work/workstation/$(basename "$library")"

host_path() {
  if [ -n "$wine_run" ]; then printf 'Z:%s' "${1//\//\\}"; else printf '%s' "$1"; fi
}
run() {  # runs a program from an unrelated folder; stdout without Wine's "\r"
  (cd "$work/elsewhere" &&
   TOLVAR_SIM_DRIVERS="$(host_path "$work/answers.ini")" LC_ALL=C.UTF-8 \
     ${wine_run:+"$wine_run"} "$@") | if [ -n "$wine_run" ]; then tr -d '\r'; else cat; fi
  return "${PIPESTATUS[0]}"
}

failures=0
check() {  # $1 case, $2 hsmconfig.ini (empty: none), $3 driver answers, $4 text the document must hold
  rm -f "$work/workstation/hsmconfig.ini"
  [ -n "$2" ] && printf '%b' "$2" >"$work/workstation/hsmconfig.ini"
  printf '%b' "$3" >"$work/answers.ini"
  run "$tool" --utf8 --library "$(host_path "$staged")" >"$work/expected" 2>/dev/null
  local expected_status=$?
  run "${example[@]}" "$(host_path "$staged")" >"$work/actual" 2>"$work/stderr"
  local status=$?
  if ! grep -aqF "$4" "$work/expected"; then
    echo "FAIL: $1: tolvar-read did not print $4:"; cat "$work/expected"
    failures=$((failures + 1))
  elif ! cmp -s "$work/expected" "$work/actual" || [ "$status" != "$expected_status" ]; then
    echo "FAIL: $1: exit $status (tolvar-read: $expected_status); the differences:"
    diff "$work/expected" "$work/actual" | head -n 20
    cat "$work/stderr"
    failures=$((failures + 1))
  else
    echo "same: $1"
  fi
}

config='[Server]\r\nHSM=0\r\nHostName=127.0.0.1\r\nPort=1\r\n[device]\r\nsearch=0\r\n'
# Slot 1 has no reader; slot 2 reads a card whose holder is 张三 (GBK D5C5 C8FD).
reads='[slot2]\r\niReadCardBas=0\r\niReadCardBas.text=110105|ID1|SS1|CN1|\\xD5\\xC5\\xC8\\xFD|atr|v1|20200101|20300101|psam|T0001|\r\n'
check "card read, GBK name" "$config" "$reads" '"Name":"张三"'
# The driver fails with its own code and GBK text ("读卡失败").
check "driver failure" "$config" '[slot1]\r\niReadCardBas=5\r\niReadCardBas.text=\\xB6\\xC1\\xBF\\xA8\\xCA\\xA7\\xB0\\xDC\r\n' \
      '"Message":"读卡失败","Success":false,"errcode":5'
check "no hsmconfig.ini" "" "$reads" '"errcode":-999'

# A library that is not there: exit 2 as tolvar-read, nothing on standard
# output, and a reason on standard error.
missing=$(host_path "$work/nowhere/$(basename "$library")")
run "$tool" --library "$missing" >/dev/null 2>&1
expected_status=$?
run "${example[@]}" "$missing" >"$work/actual" 2>"$work/stderr"
status=$?
if [ "$status" = "$expected_status" ] && [ ! -s "$work/actual" ] && [ -s "$work/stderr" ]; then
  echo "same: no library"
else
  echo "FAIL: no library: exit $status (tolvar-read: $expected_status); standard output and error:"
  cat "$work/actual" "$work/stderr"
  failures=$((failures + 1))
fi
[ "$failures" = 0 ]
