#!/usr/bin/env bash
# The DLL's outer surface as the Windows loader sees it:
# - exactly two exports, Tolvar_ReadCard at ordinal 1 and TestConnect at
#   ordinal 2, by undecorated name (no "@4" alias, no C++ or run-time symbol);
# - imports from KERNEL32, ADVAPI32, msvcrt and WS2_32 only (or the DLLs
#   named), so that a host needs nothing beside it but the reader drivers and
#   hsmconfig.ini.
# usage: check-dll-tables.sh OBJDUMP DLL [IMPORTED_DLL...]
set -euo pipefail
objdump=$1
dll=$2
tables=$("$objdump" -p "$dll")
fail=0

# Lines of the export name table: "[   0] Tolvar_ReadCard" (0 = ordinal - base).
base=$(sed -n 's/^Ordinal Base[[:space:]]*\([0-9]*\).*/\1/p' <<<"$tables" | head -n 1)
exports=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$tables" |
          sed -n 's/^[[:space:]]*\[[[:space:]]*\([0-9]*\)\][[:space:]]*\(.*\)$/\1 \2/p' |
          while read -r index name; do echo "$((index + base)) $name"; done | sort)
expected_exports=$'1 Tolvar_ReadCard\n2 TestConnect'
if [ "$exports" != "$expected_exports" ]; then
  echo "exports (ordinal name) are:"; echo "$exports"
  echo "expected:"; echo "$expected_exports"
  fail=1
fi

imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$tables" | tr '[:lower:]' '[:upper:]' | sort -u)
expected_imports=$'ADVAPI32.DLL\nKERNEL32.DLL\nMSVCRT.DLL\nWS2_32.DLL'
if [ $# -gt 2 ]; then
  expected_imports=$(printf '%s\n' "${@:3}" | tr '[:lower:]' '[:upper:]' | sort -u)
fi
if [ "$imports" != "$expected_imports" ]; then
  echo "imported DLLs are:"; echo "$imports"
  echo "expected:"; echo "$expected_imports"
  fail=1
fi

[ "$fail" = 0 ] && echo "exports and imports as expected"
exit "$fail"
