#!/usr/bin/env bash
# The install layout, and tolvar-read as a field technician runs it from an
# installed tree: the simulated drivers stay out of the library's folder, and
# the exit status tells success, failure and a library that did not load.
set -eu
build="$1"
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
for f in lib/libtolvar_reader.so include/tolvar_reader.h bin/tolvar-read \
         lib/tolvar-sim-drivers/SSCardDriver_MH_Tolvar.so lib/tolvar-sim-drivers/SSCardDriver_MT3_Tolvar.so; do
  [ -f "$prefix/$f" ] || fail "$f is not installed"
done
ls "$prefix/lib" | grep -q SSCardDriver && fail "a simulated driver lies beside the library"

tool="$prefix/bin/tolvar-read"
"$tool" --help | grep -q -- --test-connect || fail "--help does not describe the options"
"$tool" --bogus >/dev/null 2>&1 && fail "an unknown option was accepted"
set +e
"$tool" --library "$prefix/no-such-library.so" >/dev/null 2>&1; [ $? -eq 2 ] || fail "a missing library is not exit 2"

# No hsmconfig.ini beside the installed library: the read fails with -999.
out=$("$tool" --raw); status=$?
[ $status -eq 1 ] || fail "a failed read is not exit 1 ($status)"
echo "$out" | grep -q '"errcode":-999}' || fail "unexpected document: $out"

# With a configuration and slot 1's simulated driver reading a card: exit 0,
# and the name comes out as UTF-8 when asked.
cp "$prefix/lib/tolvar-sim-drivers/SSCardDriver_MH_Tolvar.so" "$prefix/lib/"
printf '[Server]\nHSM=0\n[device]\nsearch=1\n' > "$prefix/lib/hsmconfig.ini"
printf '[slot1]\niReadCardBas=0\niReadCardBas.text=a|b|c|d|\\xD5\\xC5\\xC8\\xFD|f|g|h|i|j|k\n' > "$prefix/sim.ini"
out=$(TOLVAR_SIM_DRIVERS="$prefix/sim.ini" "$tool" --utf8); status=$?
[ $status -eq 0 ] || fail "a successful read is not exit 0 ($status): $out"
echo "$out" | grep -q '"Name":"张三"' || fail "the name is not UTF-8: $out"
out=$(TOLVAR_SIM_DRIVERS="$prefix/sim.ini" "$tool" --test-connect); status=$?
[ $status -eq 0 ] && echo "$out" | grep -q 'TestConnect: 0' || fail "test-connect: $out"
echo "install layout and tolvar-read: ok"
