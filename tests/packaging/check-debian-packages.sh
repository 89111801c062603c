#!/usr/bin/env bash
# The Debian packages as a user meets them: lintian finds no error; apt-get
# installs them; a small host builds against them once with pkg-config and
# once with find_package(TolvarReader); the installed library reads its
# configuration from /etc through the link beside it, finds no driver as
# shipped, and reads a card once two simulated drivers are copied beside it.
# The packages are purged again at the end, so that the machine is left as it
# was found. Nothing the check did not install is ever removed: when a tolvar
# package is already on the machine (installed, or removed with its
# configuration kept), or a file the check would write is already there, it
# skips with one line saying why and exits 0.
#
# usage: check-debian-packages.sh LIBRARY.deb DEV.deb TOOLS.deb   (as root or with sudo)
# Checks grep captured output: under pipefail, "cmd | grep -q" fails when
# grep's early exit cuts cmd off.
set -euo pipefail
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
debs=()
for deb in "$@"; do
  debs+=("$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")")
done
packages=(libtolvar-reader1 libtolvar-reader-dev tolvar-reader-tools)
drivers=(SSCardDriver_MH_Tolvar.so SSCardDriver_DC_Tolvar.so)
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
apt_get() { DEBIAN_FRONTEND=noninteractive $SUDO apt-get -y -qq -o DPkg::Lock::Timeout=600 "$@" >/dev/null; }
fail() { echo "FAIL: $*"; exit 1; }

libdir=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
# What is on the machine already belongs to its user: a release they
# installed, its edited /etc/tolvar/hsmconfig.ini, drivers they copied beside
# the library. The check then leaves it all alone and does not run.
skip() { echo "debian packages: skipped: $*"; exit 0; }
for p in "${packages[@]}"; do
  case "$(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null)" in
    ""|un*) ;;
    *) skip "$p is already on this machine ($(dpkg-query -W -f='${Status}' "$p")); the check installs and purges its own" ;;
  esac
done
for f in /etc/tolvar "${drivers[@]/#/$libdir/}"; do
  [ -e "$f" ] || [ -L "$f" ] && skip "$f is already there; the check would replace and remove it"
done

dpkg-query -W -f='${Status}' lintian 2>/dev/null | grep -q "install ok installed" || {
  $SUDO apt-get update -qq; apt_get install lintian; }
work=$(mktemp -d)
# What the tools run here leave in the temporary folder (lintian leaves files
# there) goes with ours.
export TMPDIR="$work"

# Only what this run installed goes again: its driver copies, its packages.
copied=()
installed=0
cleanup() {
  [ ${#copied[@]} -eq 0 ] || $SUDO rm -f "${copied[@]}"
  copied=()
  [ "$installed" = 0 ] || apt_get purge "${packages[@]}"
  installed=0
  rm -rf "$work"
}
trap cleanup EXIT

echo "lintian:"
lintian --fail-on error "${debs[@]}" 2>/dev/null | sed 's/^/  /' || fail "lintian reports errors"
bash "$here/check-copyright.sh" | sed 's/^/  /' || fail "the copyright file is not valid DEP-5"

installed=1
apt_get install "${debs[@]}"
version=$(dpkg-query -W -f='${Version}' libtolvar-reader1)
[ -f "$libdir/libtolvar_reader.so.$version" ] || fail "libtolvar_reader.so.$version is not installed"
[ "$(readlink "$libdir/libtolvar_reader.so.1")" = "libtolvar_reader.so.$version" ] || fail "no SONAME link"
bash "$here/../e2e/check_exports.sh" "$libdir/libtolvar_reader.so.1" || fail "the packaged library's exports"
grep -q "libtolvar_reader.so.1 " <<<"$(ldconfig -p)" || fail "the library is not in the linker cache"
[ "$(readlink "$libdir/hsmconfig.ini")" = /etc/tolvar/hsmconfig.ini ] || fail "no configuration link beside the library"
grep -q '^ /etc/tolvar/hsmconfig.ini ' <<<"$(dpkg-query -W -f='${Conffiles}' libtolvar-reader1)" ||
  fail "/etc/tolvar/hsmconfig.ini is not a conffile"
grep -qx 'HSM=0' /etc/tolvar/hsmconfig.ini || fail "the configuration is not HSM=0"
grep -q "^$libdir/SSCard" <<<"$(dpkg -L tolvar-reader-tools)" && fail "tools ship a driver on the library path"
[ -f "$libdir/tolvar-reader/sim-drivers/SSCardDriver_MT3_Tolvar.so" ] || fail "no simulated drivers"
[ "$(pkg-config --modversion tolvar-reader)" = "$version" ] || fail "pkg-config version"
[ "$(pkg-config --variable=driverdir tolvar-reader)" = "$libdir" ] || fail "pkg-config driverdir"

# shellcheck disable=SC2046
cc -Wall -Werror -o "$work/host-pkg-config" "$here/host/host.c" $(pkg-config --cflags --libs tolvar-reader)
cmake -S "$here/host" -B "$work/host-cmake" >/dev/null && cmake --build "$work/host-cmake" >/dev/null ||
  fail "find_package(TolvarReader) host did not build"
hosts=("$work/host-pkg-config" "$work/host-cmake/host")
for host in "${hosts[@]}"; do
  grep -q 'NEEDED.*\[libtolvar_reader.so.1\]' <<<"$(readelf -d "$host")" || fail "$host does not link the SONAME"
done

# As shipped: the sample configuration is read through the link (not -999),
# and no driver is found beside the library, the only folder drivers are
# loaded from: not even the simulated ones on LD_LIBRARY_PATH (below), which
# the diagnosis names instead.
cd "$work"
out=$("${hosts[0]}")
grep -qx "TestConnect: -998" <<<"$out" && grep -q '"errcode":-998}' <<<"$out" || fail "as shipped: $out"
# The library names its files in the folder of the path the dynamic loader
# loaded it by, links unresolved: on a merged-/usr system the loader may take
# /lib/<multiarch>, the same folder as $libdir.
loaded=$(ldd "${hosts[0]}" | sed -n 's|^[[:space:]]*libtolvar_reader\.so\.1 => \(.*\)/libtolvar_reader\.so\.1 .*|\1|p')
[ -n "$loaded" ] && [ "$loaded" -ef "$libdir" ] || fail "the host loads the library from '$loaded', not $libdir"
grep -qx "FullPath:$loaded/./hsmconfig.ini" <<<"$out" || fail "configuration path: $out"
sims=$libdir/tolvar-reader/sim-drivers
out=$(LD_LIBRARY_PATH=$sims "${hosts[0]}")
grep -qx "TestConnect: -998" <<<"$out" && grep -q '"errcode":-998}' <<<"$out" || fail "drivers on LD_LIBRARY_PATH: $out"
out=$(LD_LIBRARY_PATH=$sims tolvar-read --diagnose --raw) && fail "a diagnosis without drivers passed: $out"
grep -q "^fail slot 1 SSCardDriver_MH_Tolvar.so: not found beside the library; found in $sims/: copy it beside the library;" <<<"$out" ||
  fail "the diagnosis does not name the drivers on LD_LIBRARY_PATH: $out"

for d in "${drivers[@]}"; do copied+=("$libdir/$d"); $SUDO cp "$libdir/tolvar-reader/sim-drivers/$d" "$libdir/"; done
printf '%s\n' '[slot1]' 'iReadCardBas=-11' '[slot2]' 'iReadCardBas=0' \
  'iReadCardBas.text=110105|110105199001011234|A00000001|CIC0001|\xD5\xC5\xC8\xFD|3B6A0000|3.00|20200101|20301231|PSAM0001|T0001|' \
  > "$work/sim.ini"
export TOLVAR_SIM_DRIVERS="$work/sim.ini"
expected=$(printf '{"ATR":"3B6A0000","CanOpen":true,"CardIDCode":"CIC0001","CardNum":"A00000001","IDNum":"110105199001011234","Message":"Psam\xbf\xa8\xb6\xc1\xbf\xa8\xb3\xc9\xb9\xa6","Name":"\xd5\xc5\xc8\xfd",')
for host in "${hosts[@]}"; do
  out=$("$host")
  grep -qx "TestConnect: 0" <<<"$out" && grep -qx "code: 0" <<<"$out" && grep -qaF "$expected" <<<"$out" ||
    fail "$host: $out"
done
# Started by name, with no --library, the tool finds the installed runtime file.
out=$(cd / && tolvar-read --raw) || fail "tolvar-read: $out"
grep -qaF "$expected" <<<"$out" || fail "tolvar-read: $out"
# The shipped complete uncommon-character list is what the tool installs into
# the user's store, and what it removes again.
list=/usr/share/tolvar-reader/tolvar-gbk-backslash-characters.txt
[ -f "$list" ] || fail "$list is not installed"
export XDG_CONFIG_HOME="$work/config"
out=$(tolvar-read --install-uncommon-list) || fail "tolvar-read --install-uncommon-list: $out"
cmp -s "$list" "$XDG_CONFIG_HOME/Quillory/Jsoncpp/uncommon_character" || fail "the installed list is not $list"
grep -q '^ok   the list holds 126 of the 126 ' <<<"$(tolvar-read --diagnose --raw || true)" ||
  fail "the diagnosis does not count the installed list"
out=$(tolvar-read --remove-uncommon-list) || fail "tolvar-read --remove-uncommon-list: $out"
[ -e "$XDG_CONFIG_HOME/Quillory/Jsoncpp/uncommon_character" ] && fail "the list is still there after its removal"
unset XDG_CONFIG_HOME
cleanup
for f in "$libdir/libtolvar_reader.so.1" "$libdir/hsmconfig.ini" /etc/tolvar /usr/bin/tolvar-read; do
  [ -e "$f" ] || [ -L "$f" ] && fail "$f is still there after the purge"
done
echo "debian packages: ok"
