#!/usr/bin/env bash
# The whole test suite: sets up, builds, runs; the Linux build, then the
# Windows DLL cross-built and tested under wine (KTVAD_SKIP_WINDOWS=1 skips it),
# then the .NET package. What depends on the processors (the tests labelled
# cores) runs again on two of them and on one.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/build.sh"
# The benchmark programs (bench/) are outside the default build; compiled
# here so that they keep up with the library's internals.
cmake --build "$root/build" -j"$(nproc)" --target ktvad_bench ktvad_detect_bench >/dev/null
status=0

# The Windows cross build runs at the lowest priority beside the Linux tests,
# on the processor time they leave (most of them use one core). Its set-up
# (packages) comes first, in the foreground.
windows=$([ "${KTVAD_SKIP_WINDOWS:-0}" = 1 ] && echo 0 || echo 1)
windows_build=
windows_log="$root/build-windows/build.log"
if [ "$windows" = 1 ]; then
    bash "$root/scripts/setup.sh" --windows
    mkdir -p "$root/build-windows"
    # In a process group of its own, so that an early exit stops all of it.
    # A new session is also a scheduler autogroup of its own, which the kernel
    # weighs against this one as an equal whatever its processes' nice value;
    # the group's own nice value makes it yield.
    setsid bash -c '{ echo 19 >/proc/self/autogroup; } 2>/dev/null; exec nice -n 19 bash "$0" --build' \
        "$root/scripts/test-windows.sh" >"$windows_log" 2>&1 </dev/null &
    windows_build=$!
    trap '[ -z "$windows_build" ] || kill -- "-$windows_build" 2>/dev/null || true' EXIT
fi

ctest --test-dir "$root/build" --output-on-failure --no-tests=error || status=1
# What depends on the processors the process may use (label cores), again on
# two of them and on one.
bash "$root/scripts/lib/fewer-processors.sh" ctest --test-dir "$root/build" --output-on-failure --no-tests=error \
    -L '^cores$' || status=1
# Sanitizers, fuzzing, valgrind (KTVAD_SKIP_SANITIZERS=1 skips them).
if [ "${KTVAD_SKIP_SANITIZERS:-0}" != 1 ]; then
    bash "$root/scripts/test-sanitizers.sh" || status=1
fi
if [ "$windows" = 1 ]; then
    if wait "$windows_build"; then
        windows_build=
        bash "$root/scripts/test-windows.sh" --test || status=1
    else
        windows_build=
        status=1
        tail -60 "$windows_log"
        echo "test: the Windows build failed; its log is $windows_log" >&2
    fi
fi
# The .NET package (scripts/test-dotnet.sh); without dotnet it says it skipped.
bash "$root/scripts/test-dotnet.sh" || status=1
exit "$status"
