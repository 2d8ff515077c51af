#!/usr/bin/env bash
# The main job: segments the bundled jfk sample and prints the result document.
# Sets up and builds only the library and the CLI (no tests) in build-sample/,
# with only the engine copy this CPU picks: a build for this machine, never
# installed or shipped. The set-up's and the build's output go to
# build-sample/run-sample.log, shown when a step fails; standard output holds
# only the document, and standard error names the command that made it.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/lib/project.sh"   # version, model_file
log="$root/build-sample/run-sample.log"
mkdir -p "$root/build-sample"
: >"$log"

step() {
    "$@" >>"$log" 2>&1 || {
        status=$?
        [ -t 2 ] && printf '\n' >&2
        cat "$log" >&2
        echo "run-sample: failed ($*); the log above is in $log" >&2
        exit "$status"
    }
}

# On a terminal, what it is doing meanwhile, cleared when done.
[ -t 2 ] && printf 'run-sample: setting up and building (log: build-sample/run-sample.log)' >&2
step bash "$root/scripts/setup.sh" --minimal
step cmake -S "$root" -B "$root/build-sample" -DCMAKE_BUILD_TYPE=Release -DKTVAD_BUILD_TESTS=OFF \
    -DKTVAD_ENGINE_ONLY=auto
step cmake --build "$root/build-sample" -j"$(nproc)" --target ktvad-segments
[ -t 2 ] && printf '\r\033[K' >&2
cli=build-sample/ktvad-segments model=.deps/models/$model_file sample=.deps/samples/jfk.wav
(cd "$root" && "$cli" --model "$model" "$sample")
echo "run-sample: made by $cli --model $model $sample (in $root)" >&2
