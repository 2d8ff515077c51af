#!/usr/bin/env bash
# Makes the engine fixtures: the current sources built against the pinned
# whisper.cpp without any of our patches (build-pinned/), run on every
# recording of tests/recordings/make-recordings.sh. Writes NAME.probs and
# NAME.json into tests/fixtures/engine/ and the recordings' SHA256SUMS.
# Run it again whenever the documents change on purpose; commit the result.
#
#   scripts/make-engine-fixtures.sh [--threads N]
#
# --threads: detect at N threads instead of the library's count for this
# machine (results do not depend on it; a loaded machine is far quicker at 1).
set -euo pipefail
threads_arg=()
case "${1:-}" in
    --threads) threads_arg=(--threads "$2") ;;
    "") ;;
    *) echo "usage: $0 [--threads N]" >&2; exit 2 ;;
esac
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build-pinned"
fixtures="$root/tests/fixtures/engine"
recordings="$build/recordings"
model="$root/.deps/models/ggml-silero-v5.bin"
bash "$root/scripts/setup.sh"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release \
      -DKTVAD_ENGINE_DIR="$root/.deps/whisper.cpp-pinned" >/dev/null
cmake --build "$build" -j2 --target ktvad_engine_dump
dump="$build/tests/ktvad_engine_dump"

rm -rf "$recordings"
bash "$root/tests/recordings/make-recordings.sh" "$recordings" "$root/.deps/samples/jfk.wav"
(cd "$recordings" && sha256sum -- *.wav) > "$root/tests/recordings/SHA256SUMS"

rm -rf "$fixtures"
mkdir -p "$fixtures"
threads=
for wav in "$recordings"/*.wav; do
    name=$(basename "$wav" .wav)
    report=$("$dump" "${threads_arg[@]}" "$model" "$wav" "$fixtures/$name.probs" "$fixtures/$name.json" 2>&1) || {
        echo "$report" >&2
        exit 1
    }
    echo "${report##*$'\n'}"
    threads=${report##*, }
    threads=${threads% threads}
done

tarball=$(cut -d' ' -f1 "$root/.deps/whisper.cpp-pinned/.ktvad-stamp")
tools="$(espeak-ng --version | cut -d' ' -f1-4), $(sox --version | sed 's/^sox: *//'), $(ffmpeg -version | head -1 | cut -d' ' -f1-3)"
cat > "$fixtures/README.md" <<EOF
# Engine fixtures

What the unpatched engine gives for each recording that
tests/recordings/make-recordings.sh makes: NAME.probs holds the speech
probability of every 512-sample window (one per line, %.9g), NAME.json the
library's document, byte for byte. The engine_fixtures test compares a build
with them: the same number of windows, each probability within 1e-4, the same
document.

- Engine: whisper.cpp from $tarball, the same verified tarball as the
  library's engine, with no patches applied (.deps/whisper.cpp-pinned).
- Built with the library's own build options; detection thread count: ${threads}.
- Recordings: the files listed in tests/recordings/SHA256SUMS, made with
  $tools.

Made by scripts/make-engine-fixtures.sh, which builds the current sources
against that engine into build-pinned/. Run it again and commit the result
whenever the documents change on purpose.
EOF
echo "make-engine-fixtures: $(ls "$recordings"/*.wav | wc -l) recordings, fixtures in ${fixtures#"$root"/}"
