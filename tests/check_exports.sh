#!/bin/sh
# Fails unless the shared library exports exactly the seven ktvad functions.
set -eu
lib=$1
expected="ktvad_free_string ktvad_last_error ktvad_load ktvad_segments_file ktvad_segments_pcm ktvad_unload ktvad_version"
symbols=$(nm -D --defined-only "$lib")
actual=$(echo "$symbols" | awk '{print $NF}' | sort | tr '\n' ' ' | sed 's/ $//')
if [ "$actual" != "$expected" ]; then
    echo "exports of $lib:"
    echo "  expected: $expected"
    echo "  actual:   $actual"
    exit 1
fi
not_functions=$(echo "$symbols" | awk '$2 != "T"')
if [ -n "$not_functions" ]; then
    echo "exported symbols that are not functions: $not_functions"
    exit 1
fi
echo "exports: the seven ktvad functions, nothing else"
