#!/usr/bin/env bash
# The Windows kit as an integrator meets it: unpacked into the C: drive of a
# fresh Wine prefix, two of its simulated drivers copied beside the DLL, and a
# card read with the kit's own tolvar-read.exe and its sample configuration.
# Also: the DLL is stripped, exports exactly its two functions, the DLL, the
# tool and the simulated drivers carry their version resources, no driver
# lies beside the DLL as shipped, every text file has CRLF line ends, a C host
# links through the header and the import libraries (no LoadLibrary) and
# reads a card, and
# tolvar-read --diagnose fails on a workstation whose ANSI code page is not 936.
# From a tree with the bridge (bridge/), the kit also carries the 64-bit DLL
# and its companion beside the 32-bit DLL and the x64 import libraries: the
# 64-bit DLL is stripped, x86-64, exports the same two functions, and a 64-bit
# C host linked through the header and each x64 import library reads the same
# card as the 32-bit one, in the same folder (Wine's 64-bit side).
#
# usage: check-windows-kit.sh ZIP
set -euo pipefail
zip=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
here=$(cd "$(dirname "$0")" && pwd)
triplet=i686-w64-mingw32
triplet64=x86_64-w64-mingw32
bridge64=no
[ ! -d "$here/../../bridge" ] || bridge64=yes
name=$(basename "$zip" .zip)
version=${name#tolvar-reader-}; version=${version%-win32}

if ! command -v unzip >/dev/null; then
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq -o DPkg::Lock::Timeout=600 unzip >/dev/null
fi

work=$(mktemp -d)
# Wine's server folder for the prefix goes into the temporary folder, with ours.
export TMPDIR="$work" WINEPREFIX="$work/prefix" WINEDEBUG=-all
cleanup() { wineserver -k >/dev/null 2>&1 || true; rm -rf "$work"; }
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

# Wine with code page 936 as the system ANSI code page, as on the
# workstations served; the checks here compare bytes.
localedef -i zh_CN -f UTF-8 "$work/locales/zh_CN.UTF-8" >/dev/null 2>&1 || true
win() { LOCPATH="$work/locales" LC_ALL=zh_CN.UTF-8 wine "$@"; }
export LC_ALL=C
win wineboot -i >/dev/null 2>&1

unzip -q "$zip" -d "$WINEPREFIX/drive_c"
kit="$WINEPREFIX/drive_c/$name"
dll="$kit/bin/tolvar_reader.dll"
for f in bin/tolvar_reader.dll bin/tolvar-read.exe bin/hsmconfig.ini include/tolvar_reader.h \
         sim-drivers/SSCardDriver_MH_Tolvar.dll sim-drivers/SSCardDriver_MT3_Tolvar.dll \
         sim-drivers/sim-drivers.ini GUIDE.en.txt GUIDE.zh.txt COPYRIGHT.txt LICENSE.txt GPL-2.txt \
         tolvar-gbk-backslash-characters.txt \
         lib/tolvar_reader.def lib/libtolvar_reader.dll.a lib/tolvar_reader.lib; do
  [ -f "$kit/$f" ] || fail "$f is not in the kit"
done
if [ "$bridge64" = yes ]; then
  for f in bin/tolvar_reader64.dll bin/tolvar-host32.exe \
           lib/tolvar_reader64.def lib/libtolvar_reader64.dll.a lib/tolvar_reader64.lib; do
    [ -f "$kit/$f" ] || fail "$f is not in the kit"
  done
  dll64="$kit/bin/tolvar_reader64.dll"
  grep -q 'file format pei-x86-64' <<<"$("$triplet64-objdump" -f "$dll64")" || fail "tolvar_reader64.dll is not x86-64"
  grep -q 'file format pei-i386' <<<"$("$triplet-objdump" -f "$kit/bin/tolvar-host32.exe")" ||
    fail "tolvar-host32.exe is not 32-bit"
  grep -q '\.debug' <<<"$("$triplet64-objdump" -h "$dll64")" && fail "tolvar_reader64.dll is not stripped"
  # The same two exports as the 32-bit DLL, by the same names and ordinals.
  exports64=$("$triplet64-objdump" -p "$dll64" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
              sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p' | LC_ALL=C sort | tr '\n' ' ')
  [ "$exports64" = "TestConnect Tolvar_ReadCard " ] || fail "tolvar_reader64.dll exports: $exports64"
fi
grep -q SSCardDriver <<<"$(ls "$kit/bin")" && fail "a simulated driver lies beside the DLL"
grep -q '\.debug' <<<"$("$triplet-objdump" -h "$dll")" && fail "the DLL is not stripped"
bash "$here/../windows/check-dll-tables.sh" "$triplet-objdump" "$dll" >/dev/null ||
  fail "export or import table: $(bash "$here/../windows/check-dll-tables.sh" "$triplet-objdump" "$dll")"
binaries=(bin/tolvar_reader.dll bin/tolvar-read.exe sim-drivers/SSCardDriver_{MH,DC,SJ,MT3}_Tolvar.dll)
[ "$bridge64" = no ] || binaries+=(bin/tolvar_reader64.dll bin/tolvar-host32.exe)
for path in "${binaries[@]}"; do
  binary=$(basename "$path")
  windres=$triplet-windres
  [ "$binary" != tolvar_reader64.dll ] || windres=$triplet64-windres
  resource=$("$windres" -i "$kit/$path" -O rc 2>/dev/null) || fail "$binary has no version resource"
  for value in "\"FileVersion\", \"$version\"" "\"ProductVersion\", \"$version\"" \
               "\"OriginalFilename\", \"$binary\"" '"ProductName", "Tolvar reader library"' \
               '"LegalCopyright", "Copyright (C) the Tolvar reader library developers'; do
    grep -qF "$value" <<<"$resource" || fail "the version resource of $binary lacks $value"
  done
done
# Every text file ends its lines with CRLF, as Windows editors want.
while IFS= read -r f; do
  [ "$(grep -c '' "$f")" = "$(grep -c $'\r$' "$f")" ] || fail "${f#"$kit/"} has lines without CRLF"
done < <(find "$kit" -type f ! -name '*.dll' ! -name '*.exe' ! -name '*.a' ! -name '*.lib')

cp "$kit/sim-drivers/SSCardDriver_MH_Tolvar.dll" "$kit/sim-drivers/SSCardDriver_DC_Tolvar.dll" "$kit/bin/"
tool="C:\\$name\\bin\\tolvar-read.exe"
export TOLVAR_SIM_DRIVERS="C:\\$name\\sim-drivers\\sim-drivers.ini"
cd "$work"
set +e
out=$(win "$tool" --raw | tr -d '\r'); status=$?
set -e
[ $status -eq 0 ] || fail "the card read is not exit 0 ($status): $out"
grep -qaxF "FullPath:C:\\$name\\bin\\./hsmconfig.ini" <<<"$out" || fail "not the kit's hsmconfig.ini: $out"
expected=$(printf '{"ATR":"3B6A0000","CanOpen":true,"CardIDCode":"CIC0001","CardNum":"A00000001","IDNum":"110105199001011234","Message":"Psam\xbf\xa8\xb6\xc1\xbf\xa8\xb3\xc9\xb9\xa6","Name":"\xd5\xc5\xc8\xfd",')
grep -qaF "$expected" <<<"$out" || fail "unexpected document: $out"
out=$(win "$tool" --test-connect | tr -d '\r')
grep -qa 'TestConnect: 0' <<<"$out" || fail "test-connect: $out"

# A C host built as an integrator builds one: the kit's header, linked with
# each import library, no LoadLibrary. It imports both exports by their
# undecorated names from tolvar_reader.dll, and reads the card beside the DLL.
for import in libtolvar_reader.dll.a tolvar_reader.lib; do
  host="$kit/bin/host-${import%%.*}.exe"
  "$triplet-gcc" -Wall -Wextra -Werror -I "$kit/include" -o "$host" "$here/host/host.c" "$kit/lib/$import" ||
    fail "a host does not link with lib/$import"
  imports=$("$triplet-objdump" -p "$host" | sed -n '/DLL Name: tolvar_reader.dll/,/^$/p')
  for export in Tolvar_ReadCard TestConnect; do
    grep -qE "^\s+[0-9a-f]+\s+[0-9]+\s+$export\$" <<<"$imports" ||
      fail "a host linked with lib/$import does not import $export from tolvar_reader.dll: $imports"
  done
  out=$(win "C:\\$name\\bin\\$(basename "$host")" | tr -d '\r')
  grep -qa 'TestConnect: 0' <<<"$out" || fail "the host linked with lib/$import: $out"
  grep -qaF "$expected" <<<"$out" && grep -qax 'code: 0' <<<"$out" || fail "the host linked with lib/$import: $out"
  rm -f "$host"
done
# A 64-bit host the same way, with the x64 import libraries: it imports both
# exports from tolvar_reader64.dll, whose companion reads the card with the
# 32-bit DLL, drivers and hsmconfig.ini of the same folder.
if [ "$bridge64" = yes ]; then
  for import in libtolvar_reader64.dll.a tolvar_reader64.lib; do
    host="$kit/bin/host64-${import%%.*}.exe"
    "$triplet64-gcc" -Wall -Wextra -Werror -I "$kit/include" -o "$host" "$here/host/host.c" "$kit/lib/$import" ||
      fail "a 64-bit host does not link with lib/$import"
    imports=$("$triplet64-objdump" -p "$host" | sed -n '/DLL Name: tolvar_reader64.dll/,/^$/p')
    for export in Tolvar_ReadCard TestConnect; do
      grep -qE "^\s+[0-9a-f]+\s+[0-9]+\s+$export\$" <<<"$imports" ||
        fail "a host linked with lib/$import does not import $export from tolvar_reader64.dll: $imports"
    done
    out=$(win "C:\\$name\\bin\\$(basename "$host")" | tr -d '\r')
    grep -qaxF "FullPath:C:\\$name\\bin\\./hsmconfig.ini" <<<"$out" ||
      fail "the 64-bit host linked with lib/$import: not the kit's hsmconfig.ini: $out"
    grep -qa 'TestConnect: 0' <<<"$out" || fail "the 64-bit host linked with lib/$import: $out"
    grep -qaF "$expected" <<<"$out" && grep -qax 'code: 0' <<<"$out" ||
      fail "the 64-bit host linked with lib/$import: $out"
    rm -f "$host"
  done
fi

# tolvar_reader.lib as Microsoft's linker takes it with /SAFESEH (Visual
# Studio's x86 default): every object of it says it is safe for it, by the
# absolute symbol @feat.00 with its first bit set, or the link fails (LNK2026).
# (No Microsoft linker runs here; the mark is what it reads.)
members=$("$triplet-objdump" -t "$kit/lib/tolvar_reader.lib" | grep -c 'file format pe-i386')
marked=$("$triplet-objdump" -t "$kit/lib/tolvar_reader.lib" |
         grep -cE '\(sec -1\).*\(scl +3\) \(nx 0\) 0x0*[13579bdf] @feat\.00$' || true)
[ "$members" -gt 0 ] && [ "$marked" -eq "$members" ] ||
  fail "lib/tolvar_reader.lib: $marked of $members objects marked safe for /SAFESEH"

# The code page: 936 passes; 1252 (a Western European Windows) is a failure
# finding, with the setting that mends it, and the exit status says so.
set +e
out=$(win "$tool" --diagnose --raw | tr -d '\r'); status=$?
set -e
grep -qx 'ok   ANSI code page 936 (GBK)' <<<"$out" && [ $status -eq 0 ] ||
  fail "diagnose with code page 936 ($status): $out"
set +e
out=$(LC_ALL=C wine "$tool" --diagnose --raw | tr -d '\r'); status=$?
set -e
grep -q '^fail ANSI code page 1252, not 936 (GBK): .*"Language for non-Unicode programs" to Chinese (Simplified)' <<<"$out" &&
  [ $status -eq 1 ] || fail "diagnose with code page 1252 ($status): $out"
# The complete uncommon-character list goes into the user's registry value,
# which the DLL then reads whole, and out again; under code page 1252 the DLL
# could not use it, and the tool says so.
out=$(win "$tool" --install-uncommon-list | tr -d '\r') || fail "install-uncommon-list: $out"
grep -q 'wrote the 126 GBK characters whose second byte is 0x5C' <<<"$out" || fail "install-uncommon-list: $out"
out=$(win "$tool" --diagnose --raw | tr -d '\r') || fail "diagnose with the complete list: $out"
grep -q '^ok   the list holds 126 of the 126 ' <<<"$out" || fail "diagnose with the complete list: $out"
set +e
out=$(LC_ALL=C wine "$tool" --install-uncommon-list 2>&1 | tr -d '\r'); status=$?
set -e
[ $status -eq 1 ] && grep -q 'the library reads 0 of its 126' <<<"$out" ||
  fail "install-uncommon-list with code page 1252 ($status): $out"
out=$(win "$tool" --remove-uncommon-list | tr -d '\r') || fail "remove-uncommon-list: $out"
grep -q 'removed the uncommon-character list' <<<"$out" || fail "remove-uncommon-list: $out"
grep -q '^ok   the list holds 0 of the 126 ' <<<"$(win "$tool" --diagnose --raw | tr -d '\r')" ||
  fail "the list is still there after its removal"
echo "windows kit $name: ok"
