#!/usr/bin/env bash
# The library's dynamic symbol table holds exactly its two exports, and no GNU
# unique symbol (one would keep the library from ever being unloaded).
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
exit $status
