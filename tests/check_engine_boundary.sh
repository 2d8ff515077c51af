#!/bin/sh
# Fails when the engine's wing and the rest of the project reach into each
# other: src/ includes, beside the project's own headers, only engine/engine.h
# of the engine (not whisper.h or ggml's headers), engine/ includes nothing of
# src/ or include/, and no code outside engine/ names a copy or its prefix (COPIES: the build's
# engine-copies/copies.txt) but through the list made from engine.cmake.
# usage: check_engine_boundary.sh ROOT COPIES
set -eu
root=$1 copies=$2
cd "$root"
failed=0
# The project's own headers (in src/ or include/, and ktvad_facts.h that
# CMake makes from cmake/ktvad_facts.h.in) and engine/engine.h only.
bad=$(grep -n '#include "' src/* | while IFS= read -r line; do
    name=${line#*#include \"}
    name=${name%%\"*}
    [ "$name" = engine/engine.h ] || [ -f "src/$name" ] || [ -f "include/$name" ] || [ -f "cmake/$name.in" ] ||
        echo "$line"
done)
if [ -n "$bad" ]; then
    echo "src/ includes more of the engine than engine/engine.h:"
    echo "$bad"
    failed=1
fi
bad=$(grep -n '#include "ktvad' engine/*.h engine/*.cpp || true)
if [ -n "$bad" ]; then
    echo "engine/ includes the library's own headers:"
    echo "$bad"
    failed=1
fi
# Prefixes anywhere; a name anywhere, or only in quotes when it is also a
# word in its own right.
names=$(awk '{
    print $2
    if ($1 ~ /^[A-Za-z_][A-Za-z0-9_]*$/) print "[\"'"'"']" $1 "[\"'"'"']"; else print $1
}' "$copies" | sed 's/[.]/[.]/g' | paste -sd'|')
bad=$(git ls-files CMakeLists.txt src include tests bench tools scripts python cmake |
    grep -v '^tests/fixtures/\|\.md$\|\.txt$' | xargs grep -nE -- "$names" 2>/dev/null || true)
if [ -n "$bad" ]; then
    echo "code outside engine/ names an engine copy:"
    echo "$bad"
    failed=1
fi
[ "$failed" = 0 ] && echo "engine/ and the rest meet only at engine/engine.h; $(wc -l <"$copies") copies named only in engine/"
exit "$failed"
