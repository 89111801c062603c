#!/usr/bin/env bash
# Runs one host example as a workstation runs it: the library, hsmconfig.ini
# and two simulated drivers in one folder, the example given the library's
# path. For each case it must print what `tolvar-read --utf8` prints for the
# same workstation (the library's own lines, the document decoded from GBK, the
# code) and end with the same exit status.
#
# usage: check_example.sh [--wine WINE_RUN] [--code-page-936] [--bridge LIBRARY32 COMPANION]
#                         LIBRARY DRIVER_DIR TOOL -- EXAMPLE...
# With --wine, the programs are Windows ones, run under WINE_RUN and given
# Windows paths. With --bridge, LIBRARY is the 64-bit DLL: the 32-bit DLL and
# its companion are staged beside it, and tolvar-read (32-bit) reads through
# the 32-bit DLL of the same folder. With --code-page-936, the example must also decode what code
# page 936 has beyond GBK as Windows does on every system: the euro sign at
# 0x80 and the user-defined areas, to private-use characters (tolvar-read
# cannot be the measure there: glibc's code page 936 lacks the areas).
set -uo pipefail
absolute() { case "$1" in /*) printf '%s' "$1" ;; *) printf '%s/%s' "$PWD" "$1" ;; esac; }
wine_run=""
code_page_936=""
bridge=()
while [ "${1:-}" = --wine ] || [ "${1:-}" = --code-page-936 ] || [ "${1:-}" = --bridge ]; do
  case "$1" in
    --wine) wine_run=$(absolute "$2"); shift 2 ;;
    --bridge) bridge=("$(absolute "$2")" "$(absolute "$3")"); shift 3 ;;
    *) code_page_936=yes; shift ;;
  esac
done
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
# What tolvar-read loads: the library itself, or the 32-bit DLL the bridge's
# companion loads from the same folder.
reference=$staged
if [ ${#bridge[@]} -gt 0 ]; then
  cp "${bridge[@]}" "$work/workstation/"
  reference="$work/workstation/$(basename "${bridge[0]}")"
fi

host_path() {
  if [ -n "$wine_run" ]; then printf 'Z:%s' "${1//\//\\}"; else printf '%s' "$1"; fi
}
locale=C.UTF-8
run() {  # runs a program from an unrelated folder; stdout without Wine's "\r"
  (cd "$work/elsewhere" &&
   TOLVAR_SIM_DRIVERS="$(host_path "$work/answers.ini")" LC_ALL=$locale \
     ${wine_run:+"$wine_run"} "$@") | if [ -n "$wine_run" ]; then tr -d '\r'; else cat; fi
  return "${PIPESTATUS[0]}"
}

failures=0
check() {  # $1 case, $2 hsmconfig.ini (empty: none), $3 driver answers, $4 text the document must hold
  rm -f "$work/workstation/hsmconfig.ini"
  [ -n "$2" ] && printf '%b' "$2" >"$work/workstation/hsmconfig.ini"
  printf '%b' "$3" >"$work/answers.ini"
  run "$tool" --utf8 --library "$(host_path "$reference")" >"$work/expected" 2>/dev/null
  local expected_status=$?
  run "${example[@]}" "$(host_path "$staged")" >"$work/actual" 2>"$work/stderr"
  local status=$?
  if ! grep -aqF "$4" "$work/expected"; then
    echo "FAIL: $1: tolvar-read did not print $4:"; cat "$work/expected"
    failures=$((failures + 1))
  elif ! cmp -s "$work/expected" "$work/actual" || [ "$status" != "$expected_status" ]; then
    echo "FAIL: $1: exit $status (tolvar-read: $expected_status); the differences:"
    diff "$work/expected" "$work/actual" | head -n 20 | cut -c 1-300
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
# The longest document a direct read gives, over 6,000 bytes: a driver text of
# 1,016 bytes, each control byte of the name written as six. It must come back
# whole, so that an example's buffer far below the minimum shows.
controls=$(printf '\\\\x01%.0s' $(seq 960))
check "longest direct read" "$config" "[slot2]\r\niReadCardBas=0\r\niReadCardBas.text=110105|ID1|SS1|CN1|$controls|atr|v1|20200101|20300101|psam|T0001|\r\n" \
      '\u0001","PSAM_SN":"psam"'

# A console whose encoding has no Chinese (PYTHONIOENCODING stands for a
# Windows console's code page): the characters may be lost, the read and its
# code must not be.
locale=C
printf '%b' "$config" >"$work/workstation/hsmconfig.ini"
printf '%b' "$reads" >"$work/answers.ini"
PYTHONIOENCODING=ascii run "${example[@]}" "$(host_path "$staged")" >"$work/actual" 2>"$work/stderr"
status=$?
if [ "$status" = 0 ] && [ "$(tail -n 1 "$work/actual")" = "Tolvar_ReadCard: 0" ]; then
  echo "same: console without Chinese"
else
  echo "FAIL: console without Chinese: exit $status; standard output and error:"
  cat "$work/actual" "$work/stderr"
  failures=$((failures + 1))
fi
locale=C.UTF-8

if [ -n "$code_page_936" ]; then
  # The euro sign, then the first and last character of each user-defined area.
  printf '%b' '[slot2]\r\niReadCardBas=0\r\niReadCardBas.text=110105|ID1|SS1|CN1|\\x80\\xAA\\xA1\\xAF\\xFE\\xF8\\xA1\\xFE\\xFE\\xA1\\x40\\xA7\\xA0|atr|v1|20200101|20300101|psam|T0001|\r\n' \
    >"$work/answers.ini"
  # "Name":"€" U+E000 U+E233 U+E234 U+E4C5 U+E4C6 U+E765, in UTF-8
  name=$(printf '%b' '"Name":"\xe2\x82\xac\xee\x80\x80\xee\x88\xb3\xee\x88\xb4\xee\x93\x85\xee\x93\x86\xee\x9d\xa5"')
  run "${example[@]}" "$(host_path "$staged")" >"$work/actual" 2>"$work/stderr"
  status=$?
  if [ "$status" = 0 ] && grep -aqF "$name" "$work/actual"; then
    echo "same: code page 936 beyond GBK"
  else
    echo "FAIL: code page 936 beyond GBK: exit $status; the example printed:"
    cat "$work/actual" "$work/stderr"
    failures=$((failures + 1))
  fi
fi

# Without an argument the example loads the library by its default name,
# the SONAME: the runtime package installs that name alone, without the .so
# link. (Windows' default, the DLL beside the program, is not staged here.)
if [ -z "$wine_run" ] && [ "$(basename "$library")" != libtolvar_reader.so.1 ]; then
  printf '%b' "$config" >"$work/workstation/hsmconfig.ini"
  printf '%b' "$reads" >"$work/answers.ini"
  ln -s "$(basename "$library")" "$work/workstation/libtolvar_reader.so.1"
  run "$tool" --utf8 --library "$staged" >"$work/expected" 2>/dev/null
  expected_status=$?
  run env LD_LIBRARY_PATH="$work/workstation" "${example[@]}" >"$work/actual" 2>"$work/stderr"
  status=$?
  rm "$work/workstation/libtolvar_reader.so.1"
  if [ "$status" = 0 ] && [ "$expected_status" = 0 ] && cmp -s "$work/expected" "$work/actual"; then
    echo "same: default library name"
  else
    echo "FAIL: default library name: exit $status (tolvar-read: $expected_status); the differences:"
    diff "$work/expected" "$work/actual" | head -n 20 | cut -c 1-300
    cat "$work/stderr"
    failures=$((failures + 1))
  fi
fi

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
