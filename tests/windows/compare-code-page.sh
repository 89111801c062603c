#!/usr/bin/env bash
# The code-page conversions of the Linux build against the DLL's build under
# Wine, from the table tolvar-code-page-table prints for every one- and
# two-byte code (AnsiToWide) and every character U+0001 to U+FFFF
# (WideToAnsi). Every code must give the same characters. Every character
# that Windows writes as a code reading back as that same character must give
# the same bytes; for the rest Windows writes a look-alike (its best fit)
# where Linux writes "?", and that is all the Linux side may do there. The
# Linux build's table of those look-alikes (the F lines, which the profile
# reader's conversion of a UTF-8 or UTF-16 file applies) must list exactly
# them, each with the bytes Windows writes.
#
# usage: compare-code-page.sh LINUX_TABLE_TOOL WINDOWS_TABLE_TOOL WINE_RUN
set -euo pipefail
linux_tool=$1
windows_tool=$2
wine_run=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$linux_tool" >"$work/linux"
"$wine_run" "$windows_tool" | tr -d '\r' >"$work/windows"

awk '
  NR == FNR {
    if ($1 == "F") next
    key = $1 " " $2; $1 = ""; $2 = ""; windows[key] = $0; keys++
    if (key ~ /^A / && NF == 3) readsAs[substr(key, 3)] = $3
    next
  }
  $1 == "F" { fits[$2] = $3; fitCount++; next }
  {
    key = $1 " " $2; $1 = ""; $2 = ""; linux = $0; seen++
    if (!(key in windows)) { if (++bad <= 20) print "only in the Linux table: " key; next }
    w = windows[key]
    if (linux == w) { same++; next }
    if (key ~ /^W /) {
      character = substr(key, 3); bytes = w; gsub(/ /, "", bytes)
      if (readsAs[bytes] != character && linux == "  3F") {
        bestFit++; windowsFits[character] = bytes
        next
      }
    }
    if (++bad <= 20) print key ": Linux" linux ", Windows" w
  }
  END {
    if (seen != keys) { print "the tables differ in length: " seen " and " keys " lines"; bad++ }
    for (c in windowsFits) {
      listed = c in fits ? fits[c] : "none"
      if (listed != windowsFits[c] && ++bad <= 20) print "best fit of U+" c ": Windows " windowsFits[c] ", the Linux table " listed
    }
    if (fitCount != bestFit) { print "the Linux best-fit table lists " fitCount " characters, Windows best-fits " bestFit; bad++ }
    printf "%d entries the same, %d characters Windows writes by best fit and Linux as ?, %d differ\n", same, bestFit, bad
    exit bad > 0
  }' "$work/windows" "$work/linux"
