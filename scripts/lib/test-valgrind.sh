#!/usr/bin/env bash
# valgrind memcheck over the API tests that cover every path of ours (their
# core suites): load failures, pcm segmentation, file errors and a short file.
# Fails on any memory error or definite leak.
#   scripts/lib/test-valgrind.sh [BUILD_DIR]   (default build/)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$root/scripts/lib/project.sh"   # version, model_file
build=${1:-$root/build}
export KTVAD_TEST_MODEL="$root/.deps/models/$model_file"
export KTVAD_TEST_JFK_WAV="$root/.deps/samples/jfk.wav"
memcheck=(valgrind --tool=memcheck --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite
    --show-leak-kinds=definite --track-origins=no --quiet --suppressions="$root/tests/sanitizers/valgrind.supp")
start=$(date +%s)
sh "$root/tests/run_core_tests.sh" "$build/tests/ktvad_api_tests" "${memcheck[@]}"
# The API tests ran on the copy of the engine picked for valgrind's CPU (it
# reports AVX2 without AVX-512); the jfk sample on each copy valgrind can run,
# every one without AVX-512 (77: the CPU cannot run it).
for copy in $(awk '$3 != "avx512" {print $1}' "$build/engine-copies/copies.txt"); do
    "${memcheck[@]}" "$build/tests/ktvad_engine_copy_host" run "$copy" || [ $? -eq 77 ]
done
echo "valgrind: clean ($(( $(date +%s) - start )) s)"
