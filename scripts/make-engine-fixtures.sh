#!/usr/bin/env bash
# Makes the engine fixtures: the current sources built against the pinned
# whisper.cpp without any of our patches, run on every recording of
# tests/recordings/make-recordings.sh with each copy of the engine (the
# build's engine-copies/copies.txt, made from engine/engine.cmake). Writes
# NAME.probs and NAME.json into tests/fixtures/engine/VARIANT/ and the
# recordings' SHA256SUMS.
# Run it again whenever the documents change on purpose; commit the result.
#
#   scripts/make-engine-fixtures.sh [--threads N] [--windows]
#
# --threads: detect at N threads instead of the library's count for this
# machine (results do not depend on it; a loaded machine is far quicker at 1).
# --windows: the DLL's build instead (mingw-w64, run under wine), into
# tests/fixtures/engine-win64/VARIANT/, from the recordings SHA256SUMS lists.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/python.sh"
threads_arg=()
windows=0
while [ $# -gt 0 ]; do
    case "$1" in
        --threads) threads_arg=(--threads "$2"); shift 2 ;;
        --windows) windows=1; shift ;;
        *) echo "usage: $0 [--threads N] [--windows]" >&2; exit 2 ;;
    esac
done
model="$root/.deps/models/ggml-silero-v5.bin"
sums="$root/tests/recordings/SHA256SUMS"
cmake_args=(-DCMAKE_BUILD_TYPE=Release -DKTVAD_ENGINE_DIR="$root/.deps/whisper.cpp-pinned")
if [ "$windows" = 1 ]; then
    bash "$root/scripts/setup.sh" --windows
    build="$root/build-windows-pinned"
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
    build="$root/build-pinned"
    fixtures="$root/tests/fixtures/engine"
    dump="$build/tests/ktvad_engine_dump"
    run=("$dump")
    at=
    built_for="the Linux build"
fi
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

rm -rf "$fixtures"
threads=
for variant in $(cut -d' ' -f1 "$build/engine-copies/copies.txt"); do
    mkdir -p "$fixtures/$variant"
    wavs=()
    for wav in "$recordings"/*.wav; do
        wavs+=("$at$wav")
    done
    report=$("${run[@]}" --variant "$variant" "${threads_arg[@]}" "$at$model" "$at$fixtures/$variant" \
                  "${wavs[@]}" 2>&1 | tr -d '\r') || {
        echo "$report" >&2
        exit 1
    }
    echo "$report"
    threads=$(echo "$report" | tail -1 | sed 's/.*, \([0-9]*\) threads.*/\1/')
done

if [ "$windows" = 1 ]; then
    wineserver -w
fi
tarball=$(cut -d' ' -f1 "$root/.deps/whisper.cpp-pinned/.ktvad-stamp")
tools="$(espeak-ng --version | cut -d' ' -f1-4), $(sox --version | sed 's/^sox: *//'), $(ffmpeg -version | head -1 | cut -d' ' -f1-3), $("$python" --version)"
cat > "$fixtures/README.md" <<EOF
# Engine fixtures

What the unpatched engine gives for each recording that
tests/recordings/make-recordings.sh makes, one folder per copy of the engine
(the list in engine/engine.cmake): NAME.probs holds the speech
probability of every 512-sample window (one per line, %.9g), NAME.json the
library's document, byte for byte. The engine_fixtures_VARIANT tests compare
each copy of a build with them: the same number of windows, each probability within 1e-4, the same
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
