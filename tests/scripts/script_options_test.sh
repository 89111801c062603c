#!/usr/bin/env bash
# Every script's arguments: -h/--help prints its header and exits 0, an
# unknown option is refused with exit status 2 before the script does
# anything, the options it documents are taken; scripts/test says at once
# that it needs root or sudo. The tools a script would reach first when it
# does go on (apt, dpkg, sudo, cmake) are fakes on PATH that record the call
# and fail, so a script that does not refuse stops at once and is caught.
#
#   script_options_test.sh REPOSITORY
set -uo pipefail
repo=$(cd "$1" && pwd)
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
failures=0
fail() { echo "FAIL [$case_name]: $*"; failures=$((failures + 1)); }

mkdir -p "$root/bin"
for tool in apt-get apt dpkg dpkg-query dpkg-deb sudo cmake ctest wine valgrind; do
  printf '#!/bin/sh\necho "%s $*" >> "%s/log"\nexit 1\n' "$tool" "$root" > "$root/bin/$tool"
done
chmod +x "$root/bin/"*

scripts=("$repo"/scripts/* "$repo/bench/run" "$repo/bench/run-bridge")
for script in "${scripts[@]}"; do
  [ -f "$script" ] || continue
  name=${script#"$repo"/}
  header=$(sed -n '2s/^# \{0,1\}//p' "$script")
  for option in --help -h --no-such-option; do
    case_name="$name $option"
    : > "$root/log"
    (cd "$root" && PATH="$root/bin:$PATH" bash "$script" $option) > "$root/out" 2> "$root/err"
    status=$?
    if [ "$option" = --no-such-option ]; then
      [ "$status" = 2 ] || fail "exit status $status, not 2"
      [ -s "$root/err" ] || fail "nothing said on standard error"
    else
      [ "$status" = 0 ] || fail "exit status $status, not 0: $(cat "$root/err")"
      [ "$(head -n 1 "$root/out")" = "$header" ] || fail "does not print its header: $(head -n 2 "$root/out")"
    fi
    [ -s "$root/log" ] && fail "it went on: $(tr '\n' ';' < "$root/log")"
  done
done

# The options the scripts document, as the tree calls them: taken, not
# refused, the script going on to its first tool (a fake that fails) or to
# what it checks next. SCRIPT|ARGUMENTS|what it says next on standard error
calls=(
  "scripts/package-windows|--sign-cert $root/none.pem --sign-key $root/none.pem|no file $root/none.pem"
  "scripts/package-windows|--contact <it@example.org> --sign-cert $root/none.pem --sign-key $root/none.pem|no file $root/none.pem"
  "scripts/package-windows|--contact 医院信息科|takes printable ASCII only"
  "scripts/package-windows|--contact Hôpital-Saint-Éloi|takes printable ASCII only"
  "scripts/build-windows|--tests --release $root/win|"
  "scripts/test-windows|--linux-build $root/linux $root/win|"
)
for row in "${calls[@]}"; do
  IFS='|' read -r name args next <<<"$row"
  case_name="$name $args"
  : > "$root/log"
  # shellcheck disable=SC2086  # the words of the call
  (cd "$root" && PATH="$root/bin:$PATH" bash "$repo/$name" $args) > "$root/out" 2> "$root/err"
  grep -q "unknown option" "$root/err" && fail "refused: $(head -n 1 "$root/err")"
  if [ -n "$next" ]; then
    grep -qF "$next" "$root/err" || fail "does not go on to say '$next': $(cat "$root/err")"
  else
    [ -s "$root/log" ] || fail "did not go on to its first tool: $(cat "$root/err")"
  fi
done

# scripts/test as a user without root and without sudo: PATH holds only the
# tools the check itself needs, and an id that answers 1000.
case_name="scripts/test without root or sudo"
mkdir -p "$root/bare"
for tool in bash dirname sed cat; do ln -s "$(command -v "$tool")" "$root/bare/$tool"; done
printf '#!/bin/sh\necho 1000\n' > "$root/bare/id"
chmod +x "$root/bare/id"
: > "$root/log"
(cd "$root" && PATH="$root/bare" "$root/bare/bash" "$repo/scripts/test") > "$root/out" 2> "$root/err"
status=$?
[ "$status" = 2 ] || fail "exit status $status, not 2: $(cat "$root/err")"
grep -q "run as root or with sudo" "$root/err" || fail "does not say what it needs: $(cat "$root/err")"

[ "$failures" = 0 ] && echo "scripts' options: all cases passed"
exit $((failures > 0))
