#!/bin/sh
# Fails unless a Windows DLL exports exactly the functions of src/ktvad.def, by
# undecorated name and as code in the DLL itself (no ordinal-only exports, no
# forwarders), and imports nothing but the Windows system DLLs listed below.
# usage: check_dll.sh OBJDUMP ktvad.dll   (OBJDUMP: x86_64-w64-mingw32-objdump)
set -eu
objdump=$1 dll=$2
expected=$(sh "$(dirname "$0")/export_names.sh")
n_expected=$(echo "$expected" | wc -w)
# What the static mingw-w64 runtime and the engine need; a runtime DLL such as
# libstdc++-6.dll, libgcc_s_seh-1.dll or libwinpthread-1.dll must not appear.
allowed_imports="advapi32.dll kernel32.dll msvcrt.dll"

dump=$("$objdump" -p "$dll")
failed=0

names=$(echo "$dump" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' \
        | sed -n 's/^[[:space:]]*\[ *[0-9]*\] \(.*\)$/\1/p' | sort | tr '\n' ' ' | sed 's/ $//')
if [ "$names" != "$expected" ]; then
    echo "exported names of $dll:"
    echo "  expected: $expected"
    echo "  actual:   $names"
    failed=1
fi

# Every entry of the address table is code here and has one of those names.
entries=$(echo "$dump" | sed -n '/^Export Address Table -- Ordinal Base/,/^$/p' | grep -c 'RVA' || true)
code=$(echo "$dump" | sed -n '/^Export Address Table -- Ordinal Base/,/^$/p' | grep -c 'Export RVA' || true)
if [ "$entries" != "$n_expected" ] || [ "$code" != "$n_expected" ]; then
    echo "export address table of $dll: $entries entries, $code of them code (expected $n_expected and $n_expected)"
    failed=1
fi

imports=$(echo "$dump" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
if [ -z "$imports" ]; then
    echo "no import table found in $dll"
    failed=1
fi
for dll_name in $imports; do
    case " $allowed_imports " in
        *" $dll_name "*) ;;
        *) echo "$dll imports $dll_name, which is not a Windows system DLL"; failed=1 ;;
    esac
done

if [ "$failed" != 0 ]; then
    exit 1
fi
echo "exports: the $n_expected functions of ktvad.def, nothing else"
echo "imports: $(echo "$imports" | tr '\n' ' ')"
