#!/bin/sh
# One instruction-set arm of the engine's host kernels against the SSE2 arm
# (the oldest engine copy's): every kernel case gives the same bits
# (engine_kernel_arm.cpp prints a digest per case). Exit 77 when this CPU
# cannot run the arm.
# Usage: check_engine_arm.sh REFERENCE_ARM ARM
set -u
reference=$("$1") || { echo "FAIL: the reference arm $1 exited with $?"; exit 1; }
got=$("$2")
status=$?
if [ "$status" = 77 ]; then
    echo "$got"
    exit 77
fi
if [ "$status" != 0 ]; then
    printf '%s\n' "$got"
    echo "FAIL: $2 exited with $status"
    exit 1
fi
if [ "$(printf '%s\n' "$reference" | wc -l)" -lt 10 ]; then
    echo "FAIL: the reference arm printed too few cases:"
    printf '%s\n' "$reference"
    exit 1
fi
differ=$(printf '%s\n' "$reference" | awk 'NR == FNR { want[$1] = $2; next }
    !($1 in want) || want[$1] != $2 { print "  " $1 ": " $2 " (the SSE2 arm: " want[$1] ")" } { seen[$1] = 1 }
    END { for (k in want) if (!(k in seen)) print "  " k ": missing" }' - /dev/fd/3 3<<END
$got
END
)
if [ -n "$differ" ]; then
    echo "FAIL: $(basename "$2") gives other bits than the SSE2 arm:"
    printf '%s\n' "$differ"
    exit 1
fi
echo "$(printf '%s\n' "$got" | wc -l) kernel cases, the same bits as the SSE2 arm"
