#!/usr/bin/env bash
# The examples that cannot include the header state the minimum buffer size as
# their own constant, and the integration guides state it in words: each must
# equal TOLVAR_READER_MIN_BUFFER_SIZE, so that a change of the header fails
# here until they follow it.
#
# usage: check_buffer_sizes.sh HEADER EXAMPLES_DIR
set -uo pipefail
header=$1 examples=$2

size=$(sed -n 's/^#define TOLVAR_READER_MIN_BUFFER_SIZE[[:space:]]\{1,\}\([0-9]\{1,\}\)[[:space:]]*$/\1/p' "$header")
if [ -z "$size" ]; then
  echo "FAIL: no numeric TOLVAR_READER_MIN_BUFFER_SIZE in $header"
  exit 1
fi

failures=0
expect() {  # $1 file, $2 the constant's declaration up to its value (a sed pattern)
  local value
  value=$(sed -n "s/^[[:space:]]*$2[[:space:]]*=[[:space:]]*\([0-9]\{1,\}\)[[:space:]]*;\{0,1\}[[:space:]]*$/\1/p" "$examples/$1")
  if [ "$value" = "$size" ]; then
    echo "same: $1 ($size)"
  else
    echo "FAIL: $1 states ${value:-no} minimum buffer size; the header says $size"
    failures=$((failures + 1))
  fi
}
expect python/read_card.py 'MIN_BUFFER_SIZE'
expect csharp/ReadCard.cs 'const int MinBufferSize'
expect java/ReadCard.java 'static final int MIN_BUFFER_SIZE'
# The integration guides in the Windows kit name the figure too.
for guide in "$examples"/../packaging/guide/integration-guide.*.txt; do
  grep -q "= $size" "$guide" || grep -q "$size 字节" "$guide" ||
    { echo "FAIL: $(basename "$guide") does not state the minimum buffer size $size"; failures=$((failures + 1)); }
done
# The C example takes the header's own constant.
grep -q 'calloc(1, TOLVAR_READER_MIN_BUFFER_SIZE)' "$examples/c/read_card.c" ||
  { echo "FAIL: c/read_card.c does not size its buffer by the header"; failures=$((failures + 1)); }
[ "$failures" = 0 ]
