#!/usr/bin/env bash
# Makes the engine fixtures: the current sources built against the pinned
# whisper.cpp without any of our patches, run on every recording of
# tests/recordings/make-recordings.sh with each copy of the engine (the
# build's engine-copies/copies.txt, made from engine/engine.cmake). Writes
# NAME.probs and NAME.json into tests/fixtures/engine/COPY/ and the
# recordings' SHA256SUMS.
# Run it again whenever the documents change on purpose; commit the result.
#
#   scripts/make-engine-fixtures.sh [--threads N] [--windows] [--golden]
#
# --threads: detect at N threads instead of the library's count for this
# machine (results do not depend on it; a loaded machine is far quicker at 1).
# --windows: the DLL's build instead (mingw-w64, run under wine), into
# tests/fixtures/engine-win64/COPY/, from the recordings SHA256SUMS lists.
# --golden: the goldens instead, from the patched engine in build/ (every
# copy, as scripts/build.sh configures it): the probabilities as bits into
# tests/fixtures/engine-golden/bits/NAME.bits and the documents into
# tests/fixtures/engine-golden/documents/, one set that every copy must give
# bit for bit and byte for byte; refused where a copy gives anything else.
# With --windows, writes nothing: the DLL's build must give the same.
# Make them again when a change is meant to move the probabilities, and say
# why in the commit.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/lib/project.sh"   # version, model_file
source "$root/scripts/lib/python.sh"
threads_arg=()
windows=0
golden=0
while [ $# -gt 0 ]; do
    case "$1" in
        --threads) threads_arg=(--threads "$2"); shift 2 ;;
        --windows) windows=1; shift ;;
        --golden) golden=1; shift ;;
        *) echo "usage: $0 [--threads N] [--windows] [--golden]" >&2; exit 2 ;;
    esac
done
model="$root/.deps/models/$model_file"
sums="$root/tests/recordings/SHA256SUMS"
cmake_args=(-DCMAKE_BUILD_TYPE=Release -DKTVAD_ENGINE_DIR="$root/.deps/whisper.cpp-pinned")
pinned=-pinned
if [ "$golden" = 1 ]; then
    cmake_args=(-DCMAKE_BUILD_TYPE=Release -DKTVAD_ENGINE_DIR="$root/.deps/whisper.cpp" -DKTVAD_ENGINE_NATIVE=OFF
                -DKTVAD_ENGINE_ONLY=)
    pinned=
fi
if [ "$windows" = 1 ]; then
    bash "$root/scripts/setup.sh" --windows
    build="$root/build-windows$pinned"
    fixtures="$root/tests/fixtures/engine-win64"
    cmake_args+=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake")
    dump="$build/ktvad_engine_dump.exe"
    export WINEPREFIX="$build/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    unset DISPLAY WAYLAND_DISPLAY
    run=(wine "$dump")
    at=Z:
    built_for="the Windows DLL's build (mingw-w64), run under wine"
else
    bash "$root/scripts/setup.sh"
    build="$root/build$pinned"
    fixtures="$root/tests/fixtures/engine"
    dump="$build/tests/ktvad_engine_dump"
    run=("$dump")
    at=
    built_for="the Linux build"
fi
[ "$golden" = 1 ] && fixtures="$root/tests/fixtures/engine-golden"
recordings="$build/recordings"

cmake -S "$root" -B "$build" "${cmake_args[@]}" >/dev/null
cmake --build "$build" -j2 --target ktvad_engine_dump

rm -rf "$recordings"
bash "$root/tests/recordings/make-recordings.sh" "$recordings" "$root/.deps/samples/jfk.wav"
if [ "$windows" = 1 ]; then
    (cd "$recordings" && sha256sum --quiet -c "$sums") || {
        echo "make-engine-fixtures: the recordings differ from SHA256SUMS; make the Linux fixtures first" >&2
        exit 1
    }
    wine wineboot --init </dev/null >/dev/null 2>&1
else
    (cd "$recordings" && sha256sum -- *.wav) > "$sums"
fi

# The goldens: the first copy's bits and documents, and every other copy
# must give the same; the DLL's build is held to them.
if [ "$golden" = 0 ] || [ "$windows" = 0 ]; then
    rm -rf "$fixtures"
fi
threads=
for copy in $(cut -d' ' -f1 "$build/engine-copies/copies.txt"); do
    wavs=()
    for wav in "$recordings"/*.wav; do
        wavs+=("$at$wav")
    done
    out="$fixtures/$copy"
    [ "$golden" = 1 ] && out="$build/golden-out/$copy" && rm -rf "$out"
    mkdir -p "$out"
    report=$("${run[@]}" --copy "$copy" "${threads_arg[@]}" "$at$model" "$at$out" \
                  "${wavs[@]}" 2>&1 | tr -d '\r') || {
        echo "$report" >&2
        exit 1
    }
    echo "$report"
    threads=$(echo "$report" | tail -1 | sed 's/.*, \([0-9]*\) threads.*/\1/')
    if [ "$golden" = 0 ]; then
        rm -f "$out"/*.bits
        continue
    fi
    if [ "$windows" = 0 ] && [ ! -d "$fixtures/bits" ]; then
        mkdir -p "$fixtures/bits" "$fixtures/documents"
        cp "$out"/*.bits "$fixtures/bits/"
        cp "$out"/*.json "$fixtures/documents/"
    fi
    differ=$(cd "$out" && for doc in *.json; do
        name=${doc%.json}
        cmp -s "$doc" "$fixtures/documents/$doc" && cmp -s "$name.bits" "$fixtures/bits/$name.bits" || echo "$name"
    done)
    if [ -n "$differ" ]; then
        echo "make-engine-fixtures: $built_for, copy $copy, differs from the goldens (bits or document):" $differ >&2
        exit 1
    fi
done

if [ "$windows" = 1 ]; then
    wineserver -w
fi
tools="$(espeak-ng --version | cut -d' ' -f1-4), $(sox --version | sed 's/^sox: *//'), $(ffmpeg -version | head -1 | cut -d' ' -f1-3), $("$python" --version)"
if [ "$golden" = 1 ] && [ "$windows" = 1 ]; then
    echo "make-engine-fixtures: the DLL's build gives the goldens' bits and documents, every copy"
    exit 0
elif [ "$golden" = 1 ]; then
    cat > "$fixtures/README.md" <<EOF
# Engine goldens

What this engine (the patched tree, engine/patches/) gives for each recording
that tests/recordings/make-recordings.sh makes: bits/NAME.bits holds the
speech probability of every 512-sample window as the float's bit pattern,
one 8-digit hex word per line, and documents/NAME.json the library's
document. Every copy of the engine gives these same bits and bytes, so there
is one set: the engine_fixtures_COPY tests hold each copy, of the Linux
build and of the DLL's, to it.

- Built as ${built_for}, every copy, as the tests build it;
  detection thread count: ${threads} (the probabilities do not depend on it:
  the thread_counts test).
- Recordings: the files listed in tests/recordings/SHA256SUMS, made with
  $tools.

Made by scripts/make-engine-fixtures.sh --golden, which builds into ${build#"$root"/}/;
with --windows it checks that the DLL's build gives the same. Make them again
when a change is meant to move the probabilities, and say why in the commit.
EOF
    echo "make-engine-fixtures: $(ls "$recordings"/*.wav | wc -l) recordings, goldens in ${fixtures#"$root"/}"
    exit 0
fi
tarball=$(cut -d' ' -f1 "$root/.deps/whisper.cpp-pinned/.ktvad-stamp")
cat > "$fixtures/README.md" <<EOF
# Engine fixtures

What the unpatched engine gives for each recording that
tests/recordings/make-recordings.sh makes, one folder per copy of the engine
(the list in engine/engine.cmake): NAME.probs holds the speech
probability of every 512-sample window (one per line, %.9g), NAME.json the
library's document, byte for byte. The engine_fixtures_COPY tests compare
each copy of a build with them: the same number of windows, each probability within 2e-3, the same
document.

- Engine: whisper.cpp from $tarball, the same verified tarball as the
  library's engine, with no patches applied (.deps/whisper.cpp-pinned).
- Built as ${built_for}, with the library's own build options;
  detection thread count: ${threads}.
- Recordings: the files listed in tests/recordings/SHA256SUMS, made with
  $tools.

Made by scripts/make-engine-fixtures.sh$([ "$windows" = 1 ] && echo " --windows"), which builds the current
sources against that engine into ${build#"$root"/}/. Run it again and commit
the result whenever the documents change on purpose.
EOF
echo "make-engine-fixtures: $(ls "$recordings"/*.wav | wc -l) recordings, fixtures in ${fixtures#"$root"/}"
