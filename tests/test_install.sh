#!/bin/sh
# `cmake --install` as a user runs it, into a temporary prefix: exactly the
# shared library, header, CMake package, pkg-config file, the CLI, the
# model and the licences land there; no installed file names the build or source tree; the
# installed CLI finds its model and library by itself, also after the tree
# moves; and a program outside the tree builds against the library with
# find_package(ktvad) and with pkg-config, then runs and loads the model whose
# path they give.
# usage: test_install.sh BUILD_DIR CONSUMER_SOURCE_DIR CHECK_EXPORTS_SCRIPT VERSION JFK.wav
set -u
build=$1 consumer=$2 check_exports=$3 version=$4 jfk=$5
source_root=$(cd "$consumer/../.." && pwd)
. "$source_root/scripts/lib/project.sh"   # model_file
major=${version%%.*}
next_major=$((major + 1)).0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix="$tmp/prefix"
failures=0 passed=0

pass() { passed=$((passed + 1)); }
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

if ! cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1; then
    cat "$tmp/install.log"
    echo "0 passed, 1 failed"
    exit 1
fi

# The installed tree, one path a line; the export file carries the build type.
libdir=$(cd "$prefix" && find . -name libktvad.so -type l | sed 's|^\./||; s|/libktvad.so$||')
actual=$(cd "$prefix" && find . ! -type d | sed 's|^\./||; s|ktvadTargets-[a-z]*\.cmake$|ktvadTargets-CONFIG.cmake|' | sort)
expected=$(sort <<LIST
include/ktvad.h
$libdir/libktvad.so
$libdir/libktvad.so.$major
$libdir/libktvad.so.$version
$libdir/cmake/ktvad/ktvadConfig.cmake
$libdir/cmake/ktvad/ktvadConfigVersion.cmake
$libdir/cmake/ktvad/ktvadTargets.cmake
$libdir/cmake/ktvad/ktvadTargets-CONFIG.cmake
$libdir/pkgconfig/ktvad.pc
bin/ktvad-segments
share/ktvad/$model_file
share/doc/ktvad/ktvad.txt
share/doc/ktvad/whisper.cpp-ggml.txt
share/doc/ktvad/silero-vad.txt
LIST
)
if [ -n "$libdir" ] && [ "$actual" = "$expected" ]; then
    pass
else
    fail "installed files"
    echo "  got:"; echo "$actual" | sed 's/^/    /'
    echo "  want:"; echo "$expected" | sed 's/^/    /'
fi
lib="$prefix/$libdir"

# SONAME chain: libktvad.so -> libktvad.so.MAJOR -> libktvad.so.VERSION (a file).
if [ "$(readlink "$lib/libktvad.so" 2>/dev/null)" = "libktvad.so.$major" ] &&
   [ "$(readlink "$lib/libktvad.so.$major" 2>/dev/null)" = libktvad.so.$version ] &&
   [ -f "$lib/libktvad.so.$version" ] && [ ! -L "$lib/libktvad.so.$version" ] &&
   objdump -p "$lib/libktvad.so.$version" | grep -q "SONAME *libktvad\\.so\\.$major\$"; then
    pass
else
    fail "SONAME links: $(ls -l "$lib"/libktvad.so* 2>&1 | tr '\n' ' ')"
fi
if sh "$check_exports" "$lib/libktvad.so.$version" >"$tmp/exports.log"; then pass; else fail "$(cat "$tmp/exports.log")"; fi
if objdump -p "$lib/libktvad.so.$version" | grep -Eq 'R(UN)?PATH'; then
    fail "installed library carries a run path: $(objdump -p "$lib/libktvad.so.$version" | grep -E 'R(UN)?PATH')"
else
    pass
fi

# No build-tree or source-tree path inside any installed file (the CLI's
# --help once showed one).
leaks=""
for f in $(cd "$prefix" && find . -type f | sed 's|^\./||'); do
    for dir in "$(realpath "$build")" "$source_root"; do
        if strings -a "$prefix/$f" | grep -qF "$dir"; then
            leaks="$leaks $f($dir)"
        fi
    done
done
if [ -z "$leaks" ]; then pass; else fail "installed files name the build or source tree:$leaks"; fi

# The installed CLI, without --model, in place and after the tree moved.
jfk_doc='{"segments":[{"t0_ms":320,"t1_ms":2270},{"t0_ms":3270,"t1_ms":4410},{"t0_ms":5380,"t1_ms":7680},{"t0_ms":8160,"t1_ms":10620}]}'
for where in "$prefix" "$tmp/moved"; do
    if [ "$where" != "$prefix" ]; then
        cp -a "$prefix" "$where"
    fi
    out=$("$where/bin/ktvad-segments" "$jfk" 2>&1)
    status=$?
    if [ "$status" = 0 ] && [ "$out" = "$jfk_doc" ]; then pass; else fail "installed CLI in $where (status $status): $out"; fi
done
if "$prefix/bin/ktvad-segments" --help | grep -qF "../share/ktvad/$model_file"; then
    pass
else
    fail "installed CLI's --help does not name the model's place"
fi
rm -f "$tmp/moved/share/ktvad/$model_file"
out=$("$tmp/moved/bin/ktvad-segments" "$jfk" 2>&1)
status=$?
first=$(printf '%s\n' "$out" | sed -n 1p)
reason=$(printf '%s\n' "$out" | sed -n 2p)
hint=$(printf '%s\n' "$out" | sed -n 3p)
if [ "$status" = 2 ] && [ "$first" = "ktvad-segments: failed to load VAD model: $tmp/moved/bin/../share/ktvad/$model_file" ] &&
   [ "$reason" = "ktvad-segments: cannot open that file" ] && printf '%s\n' "$hint" | grep -qF -- "--model PATH"; then
    pass
else
    fail "installed CLI without its model (status $status): $out"
fi

# run_consumer NAME PROGRAM: prints "consumer: ok", uses the installed library,
# and the engine names the model it loaded: Silero VAD v6.2.
run_consumer() {
    out=$("$2" 2>"$tmp/consumer.err")
    status=$?
    if [ "$status" = 0 ] && [ "$out" = "consumer: ok" ]; then pass; else fail "$1 run (status $status): $out $(cat "$tmp/consumer.err")"; fi
    if grep -q "^whisper_vad_init_with_params: model version: 6\.2\.0$" "$tmp/consumer.err"; then
        pass
    else
        fail "$1: the engine names no model version 6.2.0: $(grep 'model version' "$tmp/consumer.err")"
    fi
    resolved=$(ldd "$2" | awk '$1 == "libktvad.so.'"$major"'" {print $3}')
    resolved=$(realpath -q "$resolved")
    case "$resolved" in
        "$(realpath "$lib")"/*) pass ;;
        *) fail "$1 loads libktvad.so.$major from '$resolved', not from $lib" ;;
    esac
}

# find_package(ktvad) and ktvad::ktvad.
if cmake -S "$consumer" -B "$tmp/cmake" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release >"$tmp/cmake.log" 2>&1 &&
   cmake --build "$tmp/cmake" >>"$tmp/cmake.log" 2>&1; then
    pass
    run_consumer find_package "$tmp/cmake/consumer"
else
    fail "find_package consumer build"; tail -20 "$tmp/cmake.log"
fi
# The version file refuses another major version.
if cmake -S "$consumer" -B "$tmp/cmake2" -DCMAKE_PREFIX_PATH="$prefix" -DKTVAD_WANT_VERSION="$next_major" >"$tmp/cmake2.log" 2>&1; then
    fail "find_package(ktvad $next_major) succeeded"
elif grep -qF "ktvadConfig.cmake, version: $version" "$tmp/cmake2.log"; then
    pass
else
    fail "find_package(ktvad $next_major) failed for another reason:"; tail -20 "$tmp/cmake2.log"
fi

# pkg-config and a plain compiler call.
PKG_CONFIG_PATH="$lib/pkgconfig"
export PKG_CONFIG_PATH
pc_version=$(pkg-config --modversion ktvad 2>&1)
if [ "$pc_version" = "$version" ]; then pass; else fail "pkg-config --modversion: $pc_version"; fi
pc_libdir=$(pkg-config --variable=libdir ktvad)
# shellcheck disable=SC2046  # the flags are meant to split
pc_model=$(pkg-config --variable=model ktvad)
if [ "$(realpath -q "$pc_model")" = "$(realpath "$prefix/share/ktvad/$model_file")" ]; then pass; else fail "pkg-config --variable=model: $pc_model"; fi
if ${CC:-cc} -std=c99 -Wall -Werror -DKTVAD_EXPECTED_VERSION="\"$pc_version\"" -DKTVAD_MODEL="\"$pc_model\"" -o "$tmp/pc-consumer" "$consumer/consumer.c" \
        $(pkg-config --cflags --libs ktvad) -Wl,-rpath,"$pc_libdir" >"$tmp/cc.log" 2>&1; then
    pass
    run_consumer pkg-config "$tmp/pc-consumer"
else
    fail "pkg-config consumer build: $(pkg-config --cflags --libs ktvad)"; cat "$tmp/cc.log"
fi

echo "$passed passed, $failures failed"
[ "$failures" = 0 ]
