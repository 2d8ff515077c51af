#!/usr/bin/env bash
# The whole test suite: sets up, builds, runs; the Linux build, then the
# Windows DLL cross-built and tested under wine (KTVAD_SKIP_WINDOWS=1 skips it),
# then the .NET package.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/build.sh"
status=0
ctest --test-dir "$root/build" --output-on-failure --no-tests=error || status=1
# Sanitizers, fuzzing, valgrind (KTVAD_SKIP_SANITIZERS=1 skips them).
if [ "${KTVAD_SKIP_SANITIZERS:-0}" != 1 ]; then
    bash "$root/scripts/test-sanitizers.sh" || status=1
fi
if [ "${KTVAD_SKIP_WINDOWS:-0}" != 1 ]; then
    bash "$root/scripts/test-windows.sh" || status=1
fi
# The .NET package (scripts/test-dotnet.sh); without dotnet it says it skipped.
bash "$root/scripts/test-dotnet.sh" || status=1
exit "$status"
