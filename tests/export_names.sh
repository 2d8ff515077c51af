#!/bin/sh
# Prints the export names of src/ktvad.def, the one list of them, sorted and
# separated by single spaces.
set -eu
def="$(dirname "$0")/../src/ktvad.def"
sed -n 's/^[[:space:]][[:space:]]*\([A-Za-z_][A-Za-z0-9_]*\)[[:space:]]*$/\1/p' "$def" | sort | tr '\n' ' ' | sed 's/ $//'
