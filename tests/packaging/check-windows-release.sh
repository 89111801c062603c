#!/usr/bin/env bash
# The Windows release as a Windows shop ships it, from the kit and MSI that
# scripts/package-windows made in this tree:
# - reproducible: the same sources copied to another folder (a longer path)
#   and packaged again, later, under another time zone and umask, give the
#   same bytes: zip, MSI, and every file in the zip; and so again after the
#   DLL was linked in the copy outside package-windows, under another time;
# - the MSI's own sources count: the copy's .wxs changed, nothing else, gives
#   the same staged files but new package and product codes;
# - signed on request: packaged again with a throw-away self-signed
#   code-signing certificate, the DLL, the tool, the simulated drivers and the
#   MSI verify against it; unsigned they do not, and the script says so in one
#   line; time-stamped by a service of the test's own on loopback, they still
#   verify with a clock past the certificate's end, and without a time stamp
#   they do not; a service that is gone, or that never answers the MSI's
#   request, fails the packaging (in time, leaving no unsigned MSI);
# - the MSI under Wine, in a host's folder that holds a License.txt of the
#   host's own, which survives everything below: installed into the folder the
#   technician names, with Add/Remove Programs' contact, location and no
#   "Change"; reads a card with simulated drivers placed there; the same
#   version re-signed installed over it without INSTALLDIR replaces the files
#   in that folder and keeps the changed hsmconfig.ini; an upgrade to a bumped
#   version (the copy's, one patch level up) with another INSTALLDIR moves the
#   library there (the technician's hsmconfig.ini copied there first is kept,
#   the old folder's left), the new DLL in place; and after the uninstall
#   (not told the folder: the installed version's is used) the binaries gone
#   and the changed hsmconfig.ini left. From a tree with the bridge
#   (bridge/), the 64-bit DLL and its companion go with the 32-bit DLL
#   everywhere: signed, versioned in the MSI, installed beside it, moved and
#   removed with it.
#
# usage: check-windows-release.sh ZIP
# Costs one more Release build of the Windows tree (the copy's; the fetched
# source packages are reused) and five incremental ones.
set -euo pipefail
zip=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
name=$(basename "$zip" .zip)
version=${name#tolvar-reader-}; version=${version%-win32}
msi=${zip%.zip}.msi
triplet=i686-w64-mingw32
# The binaries that lie beside tolvar_reader.dll: the 64-bit DLL and its
# companion when the tree has the bridge.
library_files=(tolvar_reader.dll)
[ ! -d "$repo/bridge" ] || library_files+=(tolvar_reader64.dll tolvar-host32.exe)

# msitools for msiinfo; osslsigncode to verify; python3 for the time-stamping service.
missing=()
for p in unzip openssl osslsigncode msitools python3; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq -o DPkg::Lock::Timeout=600 "${missing[@]}" >/dev/null
fi

work=$(mktemp -d)
export WINEPREFIX="$work/prefix" WINEDEBUG=-all
tsa_pid=""
cleanup() {
  [ -z "$tsa_pid" ] || kill "$tsa_pid" 2>/dev/null || true
  TMPDIR="$work" wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
[ -f "$msi" ] || fail "no $msi beside the kit"

# --- reproducible -------------------------------------------------------------
copy="$work/a-second-folder-with-a-longer-name/tolvar-reader"
mkdir -p "$copy/build-win-release"
(cd "$repo" && git ls-files -co --exclude-standard -z | xargs -0 cp --parents -t "$copy")
cp -a "$repo/build-win-release/_sources" "$copy/build-win-release/"
epoch=$(cat "$repo/build-win-release/source-date-epoch")
package() {  # ARGS...: package-windows in the copy, a second later at least, run
  sleep 1     # from the work folder (a file named in ARGS is named from there)
  (cd "$work" && umask 077 && TZ=Asia/Shanghai SOURCE_DATE_EPOCH=$epoch TMPDIR="$work" \
     bash "$copy/scripts/package-windows" "$@")
}
package 2>"$work/package.err" >/dev/null || fail "package-windows in the copy: $(tail -5 "$work/package.err")"
[ "$(grep -ci 'signed' "$work/package.err")" = 1 ] && grep -q '^package-windows: not signed' "$work/package.err" ||
  fail "an unsigned package does not say so in one line: $(cat "$work/package.err")"
again="$copy/dist/$name"
same_release() {  # WHICH: the copy's release is the same bytes as this tree's
  if ! cmp -s "$zip" "$again.zip" || ! cmp -s "$msi" "$again.msi"; then
    rm -rf "$work/one" "$work/two" && mkdir "$work/one" "$work/two"
    unzip -q "$zip" -d "$work/one" && unzip -q "$again.zip" -d "$work/two"
    fail "$1 differs: $(cmp "$zip" "$again.zip"; cmp "$msi" "$again.msi"; diff -rq "$work/one" "$work/two")"
  fi
}
same_release "the second build"
# The DLL linked again outside package-windows, without SOURCE_DATE_EPOCH (a
# developer's build in the same folder): packaging again links it once more
# under the commit's time.
rm "$copy/build-win-release/tolvar_reader.dll"
(cd "$copy" && env -u SOURCE_DATE_EPOCH cmake --build build-win-release --target tolvar_reader >/dev/null)
package 2>"$work/package.err" >/dev/null || fail "package-windows in the copy: $(tail -5 "$work/package.err")"
same_release "the build after a build outside package-windows"
echo "reproducible: ok"

# --- the MSI's own sources -----------------------------------------------------
summary_code() { msiinfo suminfo "$1" | sed -n 's/^Revision number (UUID): //p' | tr -d '\r'; }
property() { msiinfo export "$1" Property | awk -F'\t' -v p="$2" '$1 == p { print $2 }' | tr -d '\r'; }
# The copy's .wxs changed, nothing else: the same staged files, another MSI,
# and new codes for it.
wxs="$copy/packaging/windows/tolvar-reader.wxs"
cp "$wxs" "$work/tolvar-reader.wxs"
sed -i 's/Title="Simulated reader drivers, to try/Title="Simulated reader drivers (to try/' "$wxs"
cmp -s "$wxs" "$work/tolvar-reader.wxs" && fail "cannot change the copy's .wxs"
package 2>"$work/package.err" >/dev/null || fail "package-windows with a changed .wxs: $(tail -5 "$work/package.err")"
cmp -s "$zip" "$again.zip" || fail "a changed .wxs changed the staged files"
cmp -s "$msi" "$again.msi" && fail "a changed .wxs gives the same MSI"
[ "$(summary_code "$msi")" != "$(summary_code "$again.msi")" ] ||
  fail "a changed .wxs keeps the package code $(summary_code "$msi")"
[ "$(property "$msi" ProductCode)" != "$(property "$again.msi" ProductCode)" ] ||
  fail "a changed .wxs keeps the product code $(property "$msi" ProductCode)"
cp "$work/tolvar-reader.wxs" "$wxs"
echo "the MSI's sources: ok"

# --- signing ------------------------------------------------------------------
for f in "$copy/build-win-release/kit/$name/bin/tolvar_reader.dll" "$msi"; do
  osslsigncode verify -in "$f" >/dev/null 2>&1 && fail "$(basename "$f") is signed without a certificate"
done
certificate() {  # NAME CN DAYS EXTENDED_KEY_USAGE: NAME-key.pem, NAME-cert.pem
  openssl req -x509 -newkey rsa:2048 -nodes -days "$3" -subj "/CN=$2" \
    -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=$4" \
    -keyout "$work/$1-key.pem" -out "$work/$1-cert.pem" 2>/dev/null
}
certificate signer "Tolvar reader test signer" 2 codeSigning
certificate tsa "Tolvar reader test time-stamping service" 30 critical,timeStamping
# A clock past the signer's end (two days): a time-stamped signature holds,
# one without a time stamp does not.
expired=$(( $(date +%s) + 3 * 86400 ))
verify() {  # FILE [OPTIONS...]
  local file=$1; shift
  osslsigncode verify -CAfile "$work/signer-cert.pem" -TSA-CAfile "$work/tsa-cert.pem" "$@" -in "$file" \
    >"$work/verify.out" 2>&1
}
binaries() {  # KIT: every binary in it
  for f in "${library_files[@]}" tolvar-read.exe; do echo "$1/bin/$f"; done
  for slot in MH DC SJ MT3; do echo "$1/sim-drivers/SSCardDriver_${slot}_Tolvar.dll"; done
}

# The same version re-signed, time-stamped by a service of the test's own on
# loopback (one request a signature, seven here; twenty and a minute at most), with
# another contact for Add/Remove Programs: the install below puts it over the
# unsigned one.
echo 01 > "$work/tsa-serial"
printf '%s\n' '[ tsa ]' 'default_tsa = test_tsa' '[ test_tsa ]' "serial = $work/tsa-serial" \
  'crypto_device = builtin' "signer_cert = $work/tsa-cert.pem" "signer_key = $work/tsa-key.pem" \
  'signer_digest = sha256' "certs = $work/tsa-cert.pem" 'default_policy = 1.3.6.1.4.1.4146.2.3' \
  'digests = sha256' 'accuracy = secs:1' 'ordering = yes' 'tsa_name = yes' 'ess_cert_id_alg = sha256' \
  > "$work/tsa.cnf"
start_tsa() {  # SERVICE_ARGS...: tsa_pid and tsa_port
  : > "$work/tsa.port"
  python3 "$here/time-stamp-service.py" "$@" >"$work/tsa.port" 2>"$work/tsa.err" &
  tsa_pid=$!
  for _ in $(seq 100); do [ -s "$work/tsa.port" ] && break; sleep 0.1; done
  tsa_port=$(sed -n 's/^port //p' "$work/tsa.port")
  [ -n "$tsa_port" ] || fail "the time-stamping service did not start: $(cat "$work/tsa.err")"
}
stop_tsa() {
  kill "$tsa_pid" 2>/dev/null || true
  wait "$tsa_pid" 2>/dev/null || true
  tsa_pid=""
}
start_tsa "$work/tsa.cnf" 60 20
contact="Hospital IT integrator <integrator@example.org>"
# No proxy: the service is on loopback.
no_proxy=127.0.0.1 NO_PROXY=127.0.0.1 package --sign-cert signer-cert.pem --sign-key signer-key.pem \
  --timestamp "http://127.0.0.1:$tsa_port/" --contact "$contact" >/dev/null 2>"$work/package.err" ||
  fail "package-windows --timestamp in the copy: $(tail -5 "$work/package.err") $(cat "$work/tsa.err")"
stop_tsa
grep -qF "time-stamped by http://127.0.0.1:$tsa_port/" "$work/package.err" ||
  fail "package-windows does not say it time-stamped: $(cat "$work/package.err")"
resigned="$work/resigned"
mkdir -p "$resigned" && cp -r "$copy/build-win-release/kit/$name/bin" "$copy/build-win-release/kit/$name/sim-drivers" "$resigned/"
cp "$again.msi" "$resigned/$name.msi"
while IFS= read -r f; do
  verify "$f" -time "$expired" ||
    fail "$(basename "$f"), time-stamped, does not verify past the certificate's end: $(tail -5 "$work/verify.out")"
  grep -q '^Timestamp Server Signature verification: ok' "$work/verify.out" ||
    fail "$(basename "$f") has no time stamp: $(cat "$work/verify.out")"
done < <(binaries "$resigned"; echo "$resigned/$name.msi")
# The service gone, packaging fails rather than ship signatures without one.
no_proxy=127.0.0.1 NO_PROXY=127.0.0.1 package --sign-cert signer-cert.pem --sign-key signer-key.pem \
  --timestamp "http://127.0.0.1:$tsa_port/" >/dev/null 2>"$work/package.err" &&
  fail "package-windows succeeds with its time-stamping service gone: $(cat "$work/package.err")"
grep -q 'timestamping failed' "$work/package.err" ||
  fail "package-windows does not say the time stamp failed: $(tail -5 "$work/package.err")"
# A service that stamps the binaries, then takes the MSI's request and never
# answers it (it would hold it until its end, four minutes on): packaging
# gives up on it long before, fails and leaves no unsigned MSI in dist/.
stall_seconds=240
start_tsa --stall-after "$(binaries "$resigned" | wc -l)" "$work/tsa.cnf" "$stall_seconds" 20
started=$(date +%s)
no_proxy=127.0.0.1 NO_PROXY=127.0.0.1 package --sign-cert signer-cert.pem --sign-key signer-key.pem \
  --timestamp "http://127.0.0.1:$tsa_port/" >/dev/null 2>"$work/package.err" &&
  fail "package-windows succeeds with a time-stamping service that never answers: $(cat "$work/package.err")"
[ $(( $(date +%s) - started )) -lt "$stall_seconds" ] ||
  fail "package-windows waited on a time-stamping service that never answers until it went: $(tail -5 "$work/package.err")"
grep -q "signing $name.msi: no answer from the time-stamping service" "$work/package.err" ||
  fail "package-windows does not say the time-stamping service did not answer: $(tail -5 "$work/package.err")"
[ -e "$again.msi" ] && fail "package-windows left the MSI it could not sign in dist/"
stop_tsa

# The bumped version, signed without a time stamp: the upgrade below installs it.
next=${version%.*}.$(( ${version##*.} + 1 ))
sed -i "s/^project(tolvar_reader VERSION $version /project(tolvar_reader VERSION $next /" "$copy/CMakeLists.txt"
grep -q "VERSION $next " "$copy/CMakeLists.txt" || fail "cannot bump the copy's version"
package --sign-cert signer-cert.pem --sign-key signer-key.pem >/dev/null 2>"$work/package.err" ||
  fail "package-windows --sign-cert in the copy: $(tail -5 "$work/package.err")"
nextname="tolvar-reader-$next-win32"
nextkit="$copy/build-win-release/kit/$nextname"
nextmsi="$copy/dist/$nextname.msi"
while IFS= read -r f; do
  verify "$f" || fail "$(basename "$f") does not verify: $(tail -5 "$work/verify.out")"
done < <(binaries "$nextkit"; echo "$nextmsi")
verify "$nextkit/bin/tolvar_reader.dll" -time "$expired" &&
  fail "a signature without a time stamp verifies past the certificate's end"
echo "signing: ok"

# --- the MSI under Wine -------------------------------------------------------
[ "$(property "$msi" ProductVersion)" = "$version" ] || fail "ProductVersion $(property "$msi" ProductVersion) is not $version"
[ "$(property "$nextmsi" ProductVersion)" = "$next" ] || fail "the bumped ProductVersion is not $next"
for file in "${library_files[@]//-/_}" tolvar_read.exe sim_MH sim_DC sim_SJ sim_MT3; do
  listed=$(msiinfo export "$msi" File | awk -F'\t' -v f="$file" '$1 == f { print $5 }' | tr -d '\r')
  [ "$listed" = "$version.0" ] || fail "the MSI lists $file as version \"$listed\", not $version.0"
done
# A rebuild of the same version is another product, which replaces the first.
[ "$(property "$msi" ProductCode)" != "$(property "$resigned/$name.msi" ProductCode)" ] ||
  fail "the same version re-signed keeps the product code"

localedef -i zh_CN -f UTF-8 "$work/locales/zh_CN.UTF-8" >/dev/null 2>&1 || true
win() { TMPDIR="$work" LOCPATH="$work/locales" LC_ALL=zh_CN.UTF-8 wine "$@"; }
export LC_ALL=C
win wineboot -i >/dev/null 2>&1
host='C:\HostApp'
dir="$WINEPREFIX/drive_c/HostApp"
moved='C:\NewHost'
moveddir="$WINEPREFIX/drive_c/NewHost"
cp "$msi" "$nextmsi" "$WINEPREFIX/drive_c/"
cp "$resigned/$name.msi" "$WINEPREFIX/drive_c/$name-resigned.msi"
mkdir -p "$work/kit" && unzip -q "$zip" -d "$work/kit"
# The host's own licence in both of its folders, before anything is
# installed there (Windows names ignore case: ours would be the same file).
hosts_licence="The host application's own licence."
mkdir -p "$dir" "$moveddir"
for d in "$dir" "$moveddir"; do printf '%s\r\n' "$hosts_licence" > "$d/License.txt"; done
hosts_files_kept() {  # WHEN
  for d in "$dir" "$moveddir"; do
    [ "$(tr -d '\r' < "$d/License.txt" 2>/dev/null)" = "$hosts_licence" ] ||
      fail "$1 replaced or removed the host's License.txt in $d"
  done
}
# What Add/Remove Programs shows of the installed product: the value named, of
# the one key whose DisplayName is ours.
installed() {  # VALUE_NAME
  win reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null | tr -d '\r' |
    awk -v name="$1" '
      /^HKEY_/ { if (ours) printf "%s", found; ours = 0; found = "" }
      $1 == "DisplayName" && /Tolvar reader library/ { ours = 1 }
      $1 == name { value = $0; sub(/^ *[^ ]+ +REG_[A-Z_]+ +/, "", value); found = found value "\n" }
      END { if (ours) printf "%s", found }'
}
one_product() {  # WHEN
  [ "$(installed DisplayName | wc -l)" = 1 ] || fail "$1 left $(installed DisplayName | wc -l) products installed"
}

win msiexec /i "C:\\$name.msi" INSTALLDIR="$host" /qn || fail "msiexec /i: $?"
for f in "${library_files[@]}" tolvar-read.exe hsmconfig.ini tolvar-reader-GUIDE.en.txt tolvar-reader-GUIDE.zh.txt \
         tolvar-reader-COPYRIGHT.txt tolvar-reader-LICENSE.txt tolvar-reader-GPL-2.txt; do
  [ -f "$dir/$f" ] || fail "the install lacks $f"
done
hosts_files_kept "the install"
[ -e "$dir/sim-drivers" ] && fail "the simulated drivers are installed by default"
for f in "${library_files[@]}"; do
  cmp -s "$dir/$f" "$work/kit/$name/bin/$f" || fail "not the kit's $f"
done
[ "$(installed Contact)" = "Tolvar reader library developers <tolvar-reader@example.org>" ] ||
  fail "Add/Remove Programs' contact: $(installed Contact)"
[ "$(installed InstallLocation)" = "$host\\" ] || fail "Add/Remove Programs' location: $(installed InstallLocation)"
[ "$(installed NoModify)" = 0x1 ] || fail "Add/Remove Programs offers Change: NoModify \"$(installed NoModify)\""

sim="$work/kit/$name/sim-drivers"
cp "$sim/SSCardDriver_MH_Tolvar.dll" "$sim/SSCardDriver_DC_Tolvar.dll" "$dir/"
cp "$sim/sim-drivers.ini" "$WINEPREFIX/drive_c/"
read_card() {  # FOLDER
  TOLVAR_SIM_DRIVERS='C:\sim-drivers.ini' win "$1\\tolvar-read.exe" --raw | tr -d '\r'
}
out=$(read_card "$host") || fail "the card read after the install: $out"
grep -qaxF "FullPath:$host\\./hsmconfig.ini" <<<"$out" || fail "not the installed hsmconfig.ini: $out"

# The technician's change, then the same version re-signed, not told the
# folder: it finds the installed one and replaces the files there.
printf '; set up for counter 3\r\n' >> "$dir/hsmconfig.ini"
changed=$(cat "$dir/hsmconfig.ini")
win msiexec /i "C:\\$name-resigned.msi" /qn || fail "the same version re-signed: $?"
for f in "${library_files[@]}" tolvar-read.exe; do
  cmp -s "$dir/$f" "$resigned/bin/$f" || fail "the same version re-signed left the unsigned $f"
done
[ "$(cat "$dir/hsmconfig.ini")" = "$changed" ] || fail "the same version re-signed overwrote the changed hsmconfig.ini"
one_product "the same version re-signed"
[ "$(installed Contact)" = "$contact" ] || fail "not the contact given to package-windows: $(installed Contact)"
[ "$(installed InstallLocation)" = "$host\\" ] || fail "the re-signed location: $(installed InstallLocation)"

# The upgrade, with the optional feature, told another folder: the library
# moves there. The technician copied hsmconfig.ini there first (as the guide
# says); the old folder keeps its own.
cp "$dir/hsmconfig.ini" "$moveddir/"
win msiexec /i "C:\\$nextname.msi" INSTALLDIR="$moved" ADDLOCAL=ALL /qn || fail "the upgrade: $?"
for f in "${library_files[@]}"; do
  cmp -s "$moveddir/$f" "$nextkit/bin/$f" || fail "the upgrade did not put $f into INSTALLDIR=$moved"
done
for f in "${library_files[@]}" tolvar-read.exe tolvar-reader-GUIDE.en.txt; do
  [ -e "$dir/$f" ] && fail "the upgrade to another folder left $f in the old one"
done
[ "$(cat "$moveddir/hsmconfig.ini")" = "$changed" ] || fail "the upgrade overwrote the hsmconfig.ini copied to $moved"
[ "$(cat "$dir/hsmconfig.ini")" = "$changed" ] || fail "the upgrade took the old folder's hsmconfig.ini"
for slot in MH DC SJ MT3; do
  cmp -s "$moveddir/sim-drivers/SSCardDriver_${slot}_Tolvar.dll" "$nextkit/sim-drivers/SSCardDriver_${slot}_Tolvar.dll" ||
    fail "ADDLOCAL=ALL did not add the signed simulated driver $slot"
done
hosts_files_kept "the upgrade"
one_product "the upgrade"
[ "$(installed InstallLocation)" = "$moved\\" ] || fail "the moved location: $(installed InstallLocation)"
cp "$sim/SSCardDriver_MH_Tolvar.dll" "$sim/SSCardDriver_DC_Tolvar.dll" "$moveddir/"
out=$(read_card "$moved") || fail "the card read after the upgrade: $out"
grep -qaxF "FullPath:$moved\\./hsmconfig.ini" <<<"$out" || fail "not the moved hsmconfig.ini: $out"

# The uninstall, not told the folder.
win msiexec /x "C:\\$nextname.msi" /qn || fail "msiexec /x: $?"
for f in "${library_files[@]}" tolvar-read.exe tolvar-reader-GUIDE.en.txt tolvar-reader-LICENSE.txt \
         sim-drivers/SSCardDriver_MH_Tolvar.dll; do
  [ -e "$moveddir/$f" ] && fail "the uninstall left $f"
done
[ "$(cat "$moveddir/hsmconfig.ini" 2>/dev/null)" = "$changed" ] || fail "the uninstall took the changed hsmconfig.ini"
hosts_files_kept "the uninstall"
[ -z "$(installed DisplayName)" ] || fail "the uninstall left the product in Add/Remove Programs"
echo "windows release $name: ok"
