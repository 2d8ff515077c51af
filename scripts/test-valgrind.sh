#!/usr/bin/env bash
# valgrind memcheck over the API tests that cover every path of ours: load
# failures, pcm segmentation, file errors and a short file. Fails on any
# memory error or definite leak.
#   scripts/test-valgrind.sh [BUILD_DIR]   (default build/)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build}
export KTVAD_TEST_MODEL="$root/.deps/models/ggml-silero-v5.bin"
export KTVAD_TEST_JFK_WAV="$root/.deps/samples/jfk.wav"
# One detection of real speech; the other successes are short silence.
filter='Lifecycle.LoadSegmentUnload:Lifecycle.FailedLoadReleasesTheModelLoadedBefore'
filter+=':Lifecycle.DamagedModelIsRefusedNotTrusted:SegmentsPcm.SilenceGivesAnEmptyList'
filter+=':SegmentsPcm.BadArgumentsAreReportedBeforeTheModelTest:SegmentsPcm.NoModelDocumentCarriesTheRawEmDash'
filter+=':SegmentsFile.FileAndFormatFaults:SegmentsFile.SilenceInEitherFormatGivesAnEmptyList'
filter+=':SegmentsFile.PathThatIsNotUtf8GivesNullButKeepsTheMessage:SegmentsFile.PathIsCheckedFirstThenTheModel'
# Each name must still name a test: a renamed one fails the run instead of
# leaving it out.
IFS=: read -r -a wanted <<<"$filter"
found=$("$build/tests/ktvad_api_tests" --gtest_list_tests --gtest_filter="$filter" | grep -c '^  ' || true)
if [ "$found" -ne "${#wanted[@]}" ]; then
    echo "valgrind: the filter names ${#wanted[@]} tests, ktvad_api_tests has $found of them:" >&2
    "$build/tests/ktvad_api_tests" --gtest_list_tests --gtest_filter="$filter" >&2
    exit 1
fi
memcheck() {
    valgrind --tool=memcheck --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
        --show-leak-kinds=definite --track-origins=no --quiet \
        --suppressions="$root/tests/sanitizers/valgrind.supp" "$@"
}
start=$(date +%s)
memcheck "$build/tests/ktvad_api_tests" --gtest_filter="$filter" --gtest_brief=1
# The API tests ran on the copy of the engine picked for valgrind's CPU (it
# reports AVX2 without AVX-512); the jfk sample on each copy valgrind can run,
# every one without AVX-512 (77: the CPU cannot run it).
for copy in $(awk '$3 != "avx512" {print $1}' "$build/engine-copies/copies.txt"); do
    memcheck "$build/tests/ktvad_engine_variant_host" run "$copy" || [ $? -eq 77 ]
done
echo "valgrind: clean ($(( $(date +%s) - start )) s)"
