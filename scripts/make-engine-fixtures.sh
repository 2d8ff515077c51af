#!/usr/bin/env bash
# Makes the engine fixtures: the current sources built against the pinned
# whisper.cpp without any of our patches, run on every recording of
# tests/recordings/make-recordings.sh with each copy of the engine (the
# build's engine-copies/copies.txt, made from engine/engine.cmake). Writes
# NAME.probs and NAME.json into tests/fixtures/engine/VARIANT/ and the
# recordings' SHA256SUMS.
# Run it again whenever the documents change on purpose; commit the result.
#
#   scripts/make-engine-fixtures.sh [--threads N] [--windows] [--golden [--keep-differing-documents]]
#
# --threads: detect at N threads instead of the library's count for this
# machine (results do not depend on it; a loaded machine is far quicker at 1).
# --windows: the DLL's build instead (mingw-w64, run under wine), into
# tests/fixtures/engine-win64/VARIANT/, from the recordings SHA256SUMS lists.
# --golden: the goldens instead, from the patched engine in build/ (every
# copy, as scripts/build.sh configures it): each copy's probabilities as bits
# into tests/fixtures/engine-golden/VARIANT/NAME.bits, and into
# tests/fixtures/engine-golden/documents/ the one document set that every
# copy must give; refused where a copy's documents differ from it, unless
# --keep-differing-documents, which keeps that copy's own as
# engine-golden/VARIANT/NAME.json. With --windows, writes nothing: the DLL's
# build must give the same bits and documents, copy for copy.
# Make them again when a change is meant to move the probabilities, and say
# why in the commit.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/lib/python.sh"
threads_arg=()
windows=0
golden=0
keep_differing=0
while [ $# -gt 0 ]; do
    case "$1" in
        --threads) threads_arg=(--threads "$2"); shift 2 ;;
        --windows) windows=1; shift ;;
        --golden) golden=1; shift ;;
        --keep-differing-documents) keep_differing=1; shift ;;
        *) echo "usage: $0 [--threads N] [--windows] [--golden [--keep-differing-documents]]" >&2; exit 2 ;;
    esac
done
model="$root/.deps/models/ggml-silero-v5.bin"
sums="$root/tests/recordings/SHA256SUMS"
documents="$root/tests/fixtures/engine-golden/documents"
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

# The goldens' documents: the first copy's, and every other copy must give
# the same (or, kept, its own). The DLL's build is held to them and the bits.
if [ "$golden" = 0 ] || [ "$windows" = 0 ]; then
    rm -rf "$fixtures"
fi
threads=
for variant in $(cut -d' ' -f1 "$build/engine-copies/copies.txt"); do
    wavs=()
    for wav in "$recordings"/*.wav; do
        wavs+=("$at$wav")
    done
    out="$fixtures/$variant"
    [ "$golden" = 1 ] && out="$build/golden-out/$variant" && rm -rf "$out"
    mkdir -p "$out"
    report=$("${run[@]}" --variant "$variant" "${threads_arg[@]}" "$at$model" "$at$out" \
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
    own="$fixtures/$variant"
    if [ "$windows" = 0 ]; then
        mkdir -p "$own"
        cp "$out"/*.bits "$own/"
        if [ ! -d "$fixtures/documents" ]; then
            mkdir -p "$fixtures/documents"
            cp "$out"/*.json "$fixtures/documents/"
        fi
    fi
    differ=$(cd "$out" && for doc in *.json; do
        want="$fixtures/documents/$doc"
        [ -f "$own/$doc" ] && want="$own/$doc"
        cmp -s "$doc" "$want" && cmp -s "${doc%.json}.bits" "$own/${doc%.json}.bits" || echo "${doc%.json}"
    done)
    if [ -n "$differ" ] && [ "$windows" = 0 ] && [ "$keep_differing" = 1 ]; then
        echo "make-engine-fixtures: the $variant copy's documents differ from the other copies' (kept as its own):" $differ
        for name in $differ; do
            cp "$out/$name.json" "$own/"
        done
    elif [ -n "$differ" ] && [ "$windows" = 0 ]; then
        echo "make-engine-fixtures: the $variant copy's documents differ from the other copies':" $differ \
             "(--keep-differing-documents keeps them as its own)" >&2
        exit 1
    elif [ -n "$differ" ]; then
        echo "make-engine-fixtures: the DLL's $variant copy differs from the goldens (bits or document):" $differ >&2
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
that tests/recordings/make-recordings.sh makes, one folder per copy of the
engine: NAME.bits holds the speech probability of every 512-sample window as
the float's bit pattern, one 8-digit hex word per line. documents/NAME.json
holds the library's document, the same bytes from every copy but where a
copy's folder holds a NAME.json of its own (its document differs there).
The engine_fixtures_VARIANT tests hold each copy, of the Linux build and of
the DLL's, to them: bit for bit, byte for byte.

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
library's document, byte for byte. The engine_fixtures_VARIANT tests compare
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
