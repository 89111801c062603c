#!/usr/bin/env bash
# The integration guide's steps for trying a release without a reader, run as
# a newcomer would type them: each Linux block of its "Trying it without a
# reader" section, in an installed tree instead of the packages' folders.
# Only the folders are put in the tree's place (/usr/lib/x86_64-linux-gnu,
# /etc/tolvar), and the guide's port 9006 becomes one free on 127.0.0.1, so
# that the test disturbs nothing else on the machine.
#
#   check_guide_steps.sh BUILD_DIR GUIDE [OTHER_GUIDE...]
#
# Every other guide (the translations) must give the same commands.
set -eu
build=$1 guide=$2
shift 2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
cmake --install "$build" --prefix "$prefix" >/dev/null

# The section's Linux blocks: after each line that opens with "Linux (", the
# indented lines that follow it, one block each.
blocks=$(sed -n '/^10\. /,/^11\. /p' "$guide" | tr -d '\r' | awk '
  /^Linux \(/ { n++; inside = 1; next }
  inside && /^  / { print n "\t" substr($0, 3); next }
  { inside = 0 }')
[ "$(cut -f1 <<<"$blocks" | sort -u | wc -l)" -eq 2 ] || fail "the guide has not the two Linux blocks: $blocks"

# The commands of a guide's section 10, each without its comment.
commands() {
  sed -n '/^10\. /,/^11\. /p' "$1" | tr -d '\r' |
    grep -E '^  (d=|cp |copy |set |printf |tolvar-hsm-sim |sleep |TOLVAR_SIM_DRIVERS=|bin\\|mv |rm )' | sed 's/ *#.*//'
}
for other in "$@"; do
  diff <(commands "$guide") <(commands "$other") >/dev/null ||
    fail "$(basename "$other") gives other commands than $(basename "$guide"): $(diff <(commands "$guide") <(commands "$other"))"
done

port=
for candidate in $(shuf -i 20000-60000 -n 20); do
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then port=$candidate; break; fi
done
[ -n "$port" ] || fail "no free port found"

run_block() {
  local script
  script=$(awk -F'\t' -v n="$1" '$1 == n { print $2 }' <<<"$blocks" |
    sed -e "s|/usr/lib/x86_64-linux-gnu|$prefix/lib|g" -e "s|/etc/tolvar|$prefix/etc/tolvar|g" -e "s|9006|$port|g")
  (cd "$prefix" && PATH="$prefix/bin:$PATH" bash -e -c "$script" 2>&1)
}

# The direct read: slot 1 finds no reader, slot 2 reads, under the sample's
# HSM=0 and search=0.
out=$(run_block 1) || fail "the direct read's steps: $out"
grep -q '^Tolvar_ReadCard: 0$' <<<"$out" || fail "the direct read did not read: $out"
grep -q '"IDNum":"110105199001011234"' <<<"$out" || fail "the direct read's document: $out"
ls "$prefix/lib" | grep -q SSCardDriver && fail "the direct read's steps leave a simulated driver beside the library"

# The HSM-assisted read through the simulated service.
out=$(run_block 2) || fail "the HSM-assisted read's steps: $out"
grep -q 'simulated driver' <<<"$out" && fail "a simulated driver finds fault with the answers file: $out"
grep -q '^Tolvar_ReadCard: 0$' <<<"$out" || fail "the HSM-assisted read did not read: $out"
grep -q "^listening on 127.0.0.1:$port\$" <<<"$out" || fail "the simulated service did not start: $out"
# 加密机读卡成功, in GBK or, on a UTF-8 console, in UTF-8
grep -q -e $'"Message":"\xBC\xD3\xC3\xDC\xBB\xFA\xB6\xC1\xBF\xA8\xB3\xC9\xB9\xA6"' \
  -e '"Message":"加密机读卡成功"' <<<"$out" || fail "not an HSM-assisted read: $out"
grep -q '"SBZDH":"SB0003"' <<<"$out" || fail "the Step1 record's ninth field: $out"
grep -q '"ALGMark":"01"' <<<"$out" || fail "the Step1 record's fields: $out"
grep -q '"IDNum":"110105198502021234"' <<<"$out" || fail "the second step's record: $out"
ls "$prefix/lib" | grep -q SSCardDriver && fail "the HSM-assisted read's steps leave a simulated driver beside the library"
grep -qx 'HSM=0' "$prefix/etc/tolvar/hsmconfig.ini" || fail "the steps do not put the sample configuration back"
[ -n "${SHOW:-}" ] && echo "$out"
echo "the guide's steps: ok"
