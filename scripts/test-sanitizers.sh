#!/usr/bin/env bash
# Reliability runs after the Linux suite:
#   build-asan/  gcc, ASan+UBSan (halt on the first error, leaks checked): the suite
#   build-tsan/  gcc, TSan: the concurrency stress test
#   build-fuzz/  clang libFuzzer+ASan+UBSan: wav_decode and the model check, 60 s each, together
#   build/       memcheck over a subset of the API tests (scripts/lib/test-valgrind.sh)
# The ASan and TSan trees build only the engine copy this CPU picks
# (KTVAD_ENGINE_ONLY=auto); each copy runs its tests in the plain build.
# KTVAD_FUZZ_SECONDS changes the fuzzing time. Prints each step's time.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/lib/project.sh"   # version, model_file
jobs=$(( $(nproc) < 2 ? $(nproc) : 2 ))
fuzz_seconds=${KTVAD_FUZZ_SECONDS:-60}
supp="$root/tests/sanitizers"
export KTVAD_TEST_MODEL="$root/.deps/models/$model_file"
export KTVAD_TEST_JFK_WAV="$root/.deps/samples/jfk.wav"
status=0
t0=$(date +%s)
step() { echo "== sanitizers: $1 ($(( $(date +%s) - t0 )) s so far)"; }

configure() {   # DIR SANITIZER [cmake args...]
    local dir=$1 kind=$2
    shift 2
    CC=gcc CXX=g++ cmake -S "$root" -B "$root/$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DKTVAD_SANITIZE="$kind" -DKTVAD_ENGINE_ONLY=auto "$@" >/dev/null
}

# --- ASan + UBSan: the suite ---------------------------------------------------
# Left out, by label: plain (tests/CMakeLists.txt says why each), long, and
# qemu (qemu-user does not run ASan's shadow memory; a one-copy build has
# none anyway); all run in the plain build.
step "ASan build"
configure build-asan address
cmake --build "$root/build-asan" -j"$jobs" >/dev/null
step "ASan suite"
ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1" \
UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$supp/ubsan.supp" \
LSAN_OPTIONS="suppressions=$supp/lsan.supp" \
    ctest --test-dir "$root/build-asan" --output-on-failure --no-tests=error -LE '^(plain|long|qemu)$' \
    || status=1

# --- TSan: the stress test -------------------------------------------------------
step "TSan build"
configure build-tsan thread
cmake --build "$root/build-tsan" -j"$jobs" --target ktvad_stress_test >/dev/null
step "TSan stress"
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp" KTVAD_STRESS_SECONDS=2 \
    "$root/build-tsan/tests/ktvad_stress_test" --gtest_brief=1 2>"$root/build-tsan/stress.log" \
    || { status=1; tail -60 "$root/build-tsan/stress.log"; }

# --- libFuzzer ---------------------------------------------------------------------
step "fuzz build"
fuzz="$root/build-fuzz"
mkdir -p "$fuzz"
# The generated facts header comes from the ASan tree configured above.
flags=(-std=c++17 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -I"$root/src" -I"$root/build-asan/facts")
clang++ "${flags[@]}" "$root/tests/fuzz/fuzz_wav_decode.cpp" "$root/src/wav_reader.cpp" "$root/src/file_io.cpp" -o "$fuzz/fuzz_wav_decode"
clang++ "${flags[@]}" "$root/tests/fuzz/fuzz_model_check.cpp" "$root/src/model_check.cpp" "$root/src/file_io.cpp" -o "$fuzz/fuzz_model_check"
# Both targets at once, one core each.
step "fuzz wav and model for $fuzz_seconds s"
fuzz_target() {   # NAME BINARY MAX_LEN
    local target=$1 bin=$2 max_len=$3
    # New finds go to a scratch corpus; the repository's seeds stay as they are.
    local work="$fuzz/corpus-$target"
    rm -rf "$work" && mkdir -p "$work"
    [ "$target" = model ] && cp "$KTVAD_TEST_MODEL" "$work/real-model.bin"
    (cd "$fuzz" && "$bin" -max_total_time="$fuzz_seconds" -max_len="$max_len" -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=1 "$work" "$root/tests/fuzz/corpus/$target" \
        >"$fuzz/$target.log" 2>&1)
}
fuzz_target wav "$fuzz/fuzz_wav_decode" 4096 & wav_fuzzer=$!
fuzz_target model "$fuzz/fuzz_model_check" 1000000 & model_fuzzer=$!
for target in wav model; do
    pid=$wav_fuzzer
    [ "$target" = model ] && pid=$model_fuzzer
    wait "$pid" || { status=1; tail -40 "$fuzz/$target.log"; }
    echo "fuzz $target:"
    grep -E "^stat::number_of_executed_units|^Done" "$fuzz/$target.log" || true
done

# --- valgrind ----------------------------------------------------------------------
# The plain build, as scripts/build.sh made it (configured here only when
# missing): valgrind's CPU has AVX2 without AVX-512, so the library picks the
# newest copy without AVX-512 under it, and the older ones are run by name. A
# one-copy tree of this CPU's pick could hold an AVX-512 copy, which valgrind
# cannot run.
step "valgrind build"
[ -f "$root/build/CMakeCache.txt" ] || cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build" -j"$jobs" --target ktvad_api_tests ktvad_engine_copy_host >/dev/null
step "valgrind"
bash "$root/scripts/lib/test-valgrind.sh" "$root/build" || status=1

step "done, status $status"
exit "$status"
