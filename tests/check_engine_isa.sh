#!/bin/sh
# Fails unless the library holds the engine as separate copies, one per line
# of COPIES (engine-copies/copies.txt: name prefix isa-class qemu-model):
#  - no engine symbol is left under its own name (each copy's renames.txt
#    lists the names it had) unless the library's own code or a statically
#    linked runtime defines it too (a C++ inline function both use) or it is
#    one of the forwarders the library defines under the engine's whisper_
#    names;
#  - AVX (any VEX or EVEX instruction, a ymm register) and BMI/LZCNT/MOVBE
#    instructions occur only in functions of copies of class avx or avx512,
#    and there are such instructions in each of those. TZCNT is left out:
#    compilers use its encoding (rep bsf) for plain x86-64, where it runs as
#    BSF;
#  - AVX-512 (zmm or mask registers) occurs only in copies of class avx512,
#    and does occur in each;
#  - no function a static initialiser reaches uses any of them: initialisers
#    of every copy run when the library loads, before a copy is picked. The
#    walk starts at .init_array (ELF) and at every _GLOBAL__sub_I_ function,
#    and follows direct calls and jumps.
# usage: check_engine_isa.sh OBJDUMP NM LIBRARY OWN_ARCHIVES COPIES RENAMES...
#   OWN_ARCHIVES: ':'-separated; the library's own code without the engine
#   and any runtime linked in statically
set -eu
objdump=$1 nm=$2 lib=$3 own=$4 copies=$5
shift 5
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
while read -r name prefix class qemu; do
    n=$(grep -c "^$prefix" "$tmp/lib-names" || true)
    echo "$name ($prefix): $n symbols"
    if [ "$n" -lt 100 ]; then
        echo "the $name copy is missing from $lib"
        failed=1
    fi
done <"$copies"

# --- instructions ----------------------------------------------------------------
"$objdump" -d --no-show-raw-insn "$lib" >"$tmp/disassembly"
# Where the static initialisers start: .init_array's pointers (little-endian).
"$objdump" -s -j .init_array "$lib" 2>/dev/null | awk '
    /^ [0-9a-f]+ / { for (i = 2; i <= 5 && $i ~ /^[0-9a-f]+$/; i++) hex = hex $i }
    END {
        for (at = 1; at + 15 <= length(hex); at += 16) {
            word = ""
            for (b = 14; b >= 0; b -= 2) word = word substr(hex, at + b, 2)
            sub(/^0+/, "", word)
            print word
        }
    }' >"$tmp/init-array"
awk -v out="$tmp" -v copies="$copies" -v init_list="$tmp/init-array" '
    BEGIN {
        while ((getline line < copies) > 0) {
            split(line, f, " "); n_copies++
            copy_name[n_copies] = f[1]; copy_prefix[n_copies] = f[2]; copy_class[n_copies] = f[3]
        }
        while ((getline line < init_list) > 0) init_address[line] = 1
    }
    function copy_of(name,    i) {
        for (i = 1; i <= n_copies; i++) if (index(name, copy_prefix[i]) == 1) return i
        return 0
    }
    /^[0-9a-f]+ <.*>:$/ {
        fn = $0; sub(/^[0-9a-f]+ </, "", fn); sub(/>:$/, "", fn)
        address = $1; sub(/^0+/, "", address)
        if (address in init_address || fn ~ /_GLOBAL__sub_I_/) root[fn] = 1
        copy = copy_of(fn); next
    }
    /^ *[0-9a-f]+:\t/ {
        split($0, parts, "\t"); insn = parts[2]; mnemonic = insn; sub(/ .*/, "", mnemonic)
        if (mnemonic ~ /^(call|jmp|j[a-z]+)$/ && match(insn, /<[^>+]+/)) {
            target = substr(insn, RSTART + 1, RLENGTH - 1); sub(/@plt$/, "", target)
            if (target != fn) edges[fn] = edges[fn] " " target
        }
        avx512 = insn ~ /%zmm|%k[0-7]/ || mnemonic ~ /^(kmov|kor|kand|kxor|knot|kshift|kunpck|kortest|ktest)/
        avx = avx512 || insn ~ /%ymm/ || (mnemonic ~ /^v/ && mnemonic !~ /^ver[rw]$/) ||
              mnemonic ~ /^(andn|bextr|blsi|blsmsk|blsr|bzhi|lzcnt|mulx|pdep|pext|rorx|sarx|shlx|shrx|movbe)$/
        if (!avx) next
        if (!(fn in first_avx)) first_avx[fn] = insn
        class = copy ? copy_class[copy] : "none"
        if (avx512 && class == "avx512") { n_avx512[copy]++ }
        else if (avx512) { print fn "\t" insn > (out "/avx512") }
        if (class == "avx" || class == "avx512") { n_avx[copy]++ } else { print fn "\t" insn > (out "/outside") }
    }
    END {
        for (i = 1; i <= n_copies; i++) {
            printf "%s: %d AVX/BMI instructions, %d AVX-512\n", copy_name[i], n_avx[i], n_avx512[i] > (out "/counts")
            if (copy_class[i] != "none" && n_avx[i] == 0) print "no AVX2 code found in the " copy_name[i] " copy" > (out "/missing")
            if (copy_class[i] == "avx512" && n_avx512[i] == 0) print "no AVX-512 code found in the " copy_name[i] " copy" > (out "/missing")
        }
        # Everything the initialisers reach.
        n = 0
        for (fn in root) { queue[++n] = fn; seen[fn] = 1 }
        for (i = 1; i <= n; i++) {
            k = split(edges[queue[i]], next_fns, " ")
            for (j = 1; j <= k; j++) if (!(next_fns[j] in seen)) { seen[next_fns[j]] = 1; queue[++n] = next_fns[j] }
        }
        n_roots = 0
        for (fn in root) n_roots++
        print n_roots " initialisers reach " n " functions" > (out "/reached")
        for (i = 1; i <= n; i++) if (queue[i] in first_avx) print queue[i] "\t" first_avx[queue[i]] > (out "/initialisers")
    }' "$tmp/disassembly"
cat "$tmp/counts" "$tmp/reached"
if [ ! -s "$tmp/init-array" ] && ! grep -q '_GLOBAL__sub_I_' "$tmp/disassembly"; then
    echo "no static initialiser found in $lib: the walk from them checked nothing"
    failed=1
fi
if [ -s "$tmp/missing" ]; then
    cat "$tmp/missing"
    failed=1
fi
if [ -s "$tmp/outside" ]; then
    echo "AVX/BMI instructions outside the copies built for them ($(wc -l <"$tmp/outside")), by function:"
    cut -f1 "$tmp/outside" | sort | uniq -c | sort -rn | head -20
    failed=1
fi
if [ -s "$tmp/avx512" ]; then
    echo "AVX-512 instructions outside the copies built for them ($(wc -l <"$tmp/avx512")):"
    head -5 "$tmp/avx512"
    failed=1
fi
if [ -s "$tmp/initialisers" ]; then
    echo "functions that static initialisers reach use AVX or BMI ($(wc -l <"$tmp/initialisers")):"
    head -20 "$tmp/initialisers"
    failed=1
fi
exit "$failed"
