#!/bin/sh
# Fails unless the shared library exports exactly the functions listed in
# src/ktvad.def.
set -eu
lib=$1
expected=$(sh "$(dirname "$0")/export_names.sh")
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
echo "exports: the $(echo "$expected" | wc -w) functions of ktvad.def, nothing else"
