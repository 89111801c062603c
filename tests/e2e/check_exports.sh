#!/usr/bin/env bash
# The library's dynamic symbol table holds exactly its two exports, no GNU
# unique symbol (one would keep the library from ever being unloaded), and no
# C++ import but the C++ run time's versioned ones: an unversioned one (such
# as jsoncpp's Json:: from libjsoncpp.so) binds to whatever definition of that
# name the process has first, the host's own included. The global operator
# new and delete are the exception: a program may replace them by design (the
# sanitizer build's run time does).
set -u
lib="$1"
defined=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort | tr '\n' ' ')
status=0
if [ "$defined" != "TestConnect Tolvar_ReadCard " ]; then
  echo "exported: $defined"; status=1
fi
if readelf -Ws "$lib" | grep -q ' UNIQUE '; then
  echo "GNU unique symbols:"; readelf -Ws "$lib" | grep ' UNIQUE '; status=1
fi
unversioned=$(nm -D --undefined-only "$lib" | awk '$2 ~ /^_Z/ && $2 !~ /@/ && $2 !~ /^_Z(nw|na|dl|da)/ {print $2}')
if [ -n "$unversioned" ]; then
  echo "unversioned C++ imports:"; echo "$unversioned" | c++filt; status=1
fi
exit $status
