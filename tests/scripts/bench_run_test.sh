#!/usr/bin/env bash
# bench/run with a fake cmake and a fake valgrind, so that it builds and
# measures nothing: an absolute --build-dir is used as it is, a broken build
# exits 2, and when valgrind fails the table says "not measured" instead of
# showing an earlier run's profiles, and the run exits 2.
#
#   bench_run_test.sh PATH/TO/bench/run
set -uo pipefail
script=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
failures=0
fail() { echo "FAIL [$case_name]: $*"; failures=$((failures + 1)); }

# The fake build makes a tolvar_bench that writes one row of its own.
mkdir -p "$root/bin"
cat > "$root/bin/cmake" <<'FAKE'
#!/bin/sh
[ "$1" = --build ] || exit 0
[ -z "${FAKE_BUILD_FAILS:-}" ] || { echo "error: it does not compile" >&2; exit 1; }
mkdir -p "$2/bench"
cat > "$2/bench/tolvar_bench" <<'BENCH'
#!/bin/sh
for arg; do
  case "$arg" in --rows=*) printf '2 its own figure\t1 ns\t1 ns\t1.000\t<= 2\tPASS\n' >> "${arg#--rows=}" ;; esac
done
BENCH
chmod +x "$2/bench/tolvar_bench"
FAKE
printf '#!/bin/sh\necho "valgrind: failed to start tool" >&2\nexit 1\n' > "$root/bin/valgrind"
chmod +x "$root/bin/"*

run_bench() {  # NAME [ENV=VALUE...]
  case_name=$1
  shift
  build="$root/$case_name/build"
  # Sources in place: fetch-sources has nothing to do.
  mkdir -p "$build/_sources/gsoap-2.8.999/gsoap" && : > "$build/_sources/gsoap-2.8.999/gsoap/stdsoap2.cpp"
  mkdir -p "$build/_sources/libjsoncpp-1.9.999/src/lib_json" &&
    : > "$build/_sources/libjsoncpp-1.9.999/src/lib_json/json_value.cpp"
  (cd "$root" && env "$@" PATH="$root/bin:$PATH" bash "$script" --quick --build-dir="$build") \
    > "$root/$case_name.out" 2> "$root/$case_name.err"
  status=$?
}

run_bench broken-build FAKE_BUILD_FAILS=1
[ "$status" = 2 ] || fail "exit status $status, not 2: $(cat "$root/$case_name.err")"
grep -q "building tolvar_bench failed" "$root/$case_name.err" || fail "does not say what broke: $(cat "$root/$case_name.err")"

# An earlier run's profiles and memcheck log are there; valgrind now fails.
mkdir -p "$root/valgrind-fails/build/bench/results"
for side in library floor driver document load load-floor; do
  printf 'summary: 777777000\n' > "$root/valgrind-fails/build/bench/results/callgrind.$side"
done
printf '==1== definitely lost: 0 bytes\n==1== ERROR SUMMARY: 0 errors\n' > "$root/valgrind-fails/build/bench/results/memcheck.log"
run_bench valgrind-fails
[ "$status" = 2 ] || fail "exit status $status, not 2: $(cat "$root/$case_name.err")"
[ -d "$build/bench/results" ] || fail "the absolute --build-dir was not used"
grep -q "777777" "$root/$case_name.out" && fail "an earlier run's profiles shown as figures: $(cat "$root/$case_name.out")"
grep -q "B lost" "$root/$case_name.out" && fail "memcheck figures shown though it never ran: $(cat "$root/$case_name.out")"
[ "$(grep -c "not measured" "$root/$case_name.out")" = 5 ] || fail "not five rows not measured: $(cat "$root/$case_name.out")"
grep -q "2 its own figure" "$root/$case_name.out" || fail "the benchmark's own row is missing: $(cat "$root/$case_name.out")"

[ "$failures" = 0 ] && echo "bench/run: all cases passed"
exit $((failures > 0))
