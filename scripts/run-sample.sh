#!/usr/bin/env bash
# The main job: segments the bundled jfk sample and prints the result document.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/build.sh" >&2
"$root/build/ktvad-segments" "$root/.deps/samples/jfk.wav"
