#!/usr/bin/env bash
# The main job: segments the bundled jfk sample and prints the result document.
# Sets up and builds only the library and the CLI (no tests) in build-sample/,
# with only the engine copy this CPU picks: a build for this machine, never
# installed or shipped.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh" --minimal >&2
cmake -S "$root" -B "$root/build-sample" -DCMAKE_BUILD_TYPE=Release -DKTVAD_BUILD_TESTS=OFF \
    -DKTVAD_ENGINE_ONLY=auto >/dev/null
cmake --build "$root/build-sample" -j"$(nproc)" --target ktvad-segments >&2
"$root/build-sample/ktvad-segments" --model "$root/.deps/models/ggml-silero-v5.bin" "$root/.deps/samples/jfk.wav"
