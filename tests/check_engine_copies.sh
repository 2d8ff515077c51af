#!/bin/sh
# Fails unless the library holds the engine as three separate copies:
#  - no engine symbol is left under its own name (each copy's renames.txt
#    lists the names it had) unless the library's own code or a statically
#    linked runtime defines it too (a C++ inline function both use) or it is
#    one of the forwarders the library defines under the engine's whisper_
#    names;
#  - AVX (any VEX or EVEX instruction, a ymm register) and BMI/LZCNT/MOVBE
#    instructions occur only in functions of the x86-64-v3 and x86-64-v4
#    copies (ktvad_v3_, ktvad_v4_), and there are such instructions in each.
#    TZCNT is left out: compilers use its encoding (rep bsf) for plain
#    x86-64, where it runs as BSF;
#  - AVX-512 (zmm or mask registers) occurs only in the x86-64-v4 copy, and
#    does occur there.
# usage: check_engine_copies.sh OBJDUMP NM LIBRARY OWN_ARCHIVES RENAMES...
#   OWN_ARCHIVES: ':'-separated; the library's own code without the engine
#   (libktvad_internal.a) and any runtime linked in statically
set -eu
objdump=$1 nm=$2 lib=$3 own=$4
shift 4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0

# --- symbols -------------------------------------------------------------------
cat "$@" | awk '{print $1}' | sort -u >"$tmp/engine-names"
"$nm" --defined-only "$lib" | awk 'NF >= 3 {print $3}' | sort -u >"$tmp/lib-names"
echo "$own" | tr ':' '\n' | while read -r archive; do
    [ -n "$archive" ] && "$nm" --defined-only "$archive" 2>/dev/null
done | awk 'NF >= 3 {print $3}' | sort -u >"$tmp/own-names"
comm -12 "$tmp/engine-names" "$tmp/lib-names" | comm -23 - "$tmp/own-names" \
    | grep -Ev '^whisper_(vad_[a-z0-9_]+|log_set)$' >"$tmp/left" || true
if [ -s "$tmp/left" ]; then
    echo "engine symbols left under their own names in $lib ($(wc -l <"$tmp/left")):"
    head -20 "$tmp/left"
    failed=1
fi
for prefix in ktvad_base_ ktvad_v3_ ktvad_v4_; do
    n=$(grep -c "^$prefix" "$tmp/lib-names" || true)
    echo "$prefix: $n symbols"
    if [ "$n" -lt 100 ]; then
        echo "the copy $prefix is missing from $lib"
        failed=1
    fi
done

# --- instructions ----------------------------------------------------------------
"$objdump" -d --no-show-raw-insn "$lib" | awk -v out="$tmp" '
    /^[0-9a-f]+ <.*>:$/ {
        fn = $0; sub(/^[0-9a-f]+ </, "", fn); sub(/>:$/, "", fn); next
    }
    /^ *[0-9a-f]+:\t/ {
        split($0, parts, "\t"); insn = parts[2]; mnemonic = insn; sub(/ .*/, "", mnemonic)
        avx512 = insn ~ /%zmm|%k[0-7]/ || mnemonic ~ /^(kmov|kor|kand|kxor|knot|kshift|kunpck|kortest|ktest)/
        v3 = avx512 || insn ~ /%ymm/ || (mnemonic ~ /^v/ && mnemonic !~ /^ver[rw]$/) ||
             mnemonic ~ /^(andn|bextr|blsi|blsmsk|blsr|bzhi|lzcnt|mulx|pdep|pext|rorx|sarx|shlx|shrx|movbe)$/
        if (avx512) {
            if (fn ~ /^ktvad_v4_/) { v4_avx512++ } else { print fn "\t" insn > (out "/avx512") }
        }
        if (!v3) next
        if (fn ~ /^ktvad_v3_/) { v3_inside++ } else if (fn ~ /^ktvad_v4_/) { v4_inside++ } else { print fn "\t" insn > (out "/outside") }
    }
    END {
        print v3_inside + 0 > (out "/v3-inside")
        print v4_inside + 0 > (out "/v4-inside")
        print v4_avx512 + 0 > (out "/v4-avx512")
    }'
echo "AVX/BMI instructions in the x86-64-v3 copy: $(cat "$tmp/v3-inside"), in the x86-64-v4 copy: $(cat "$tmp/v4-inside")"
echo "AVX-512 instructions in the x86-64-v4 copy: $(cat "$tmp/v4-avx512")"
for copy in v3 v4; do
    if [ "$(cat "$tmp/$copy-inside")" -eq 0 ]; then
        echo "no AVX2 code found in the x86-64-$copy copy of $lib"
        failed=1
    fi
done
if [ "$(cat "$tmp/v4-avx512")" -eq 0 ]; then
    echo "no AVX-512 code found in the x86-64-v4 copy of $lib"
    failed=1
fi
if [ -s "$tmp/outside" ]; then
    echo "AVX/BMI instructions outside the x86-64-v3 and x86-64-v4 copies ($(wc -l <"$tmp/outside")), by function:"
    cut -f1 "$tmp/outside" | sort | uniq -c | sort -rn | head -20
    failed=1
fi
if [ -s "$tmp/avx512" ]; then
    echo "AVX-512 instructions outside the x86-64-v4 copy ($(wc -l <"$tmp/avx512")):"
    head -5 "$tmp/avx512"
    failed=1
fi
exit "$failed"
