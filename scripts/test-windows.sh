#!/usr/bin/env bash
# The Windows build: cross-builds ktvad.dll and its tests with mingw-w64 into
# build-windows/ and runs the tests under wine (as root, headless, no stdin).
#   scripts/test-windows.sh          set up, build, test
#   scripts/test-windows.sh --build  set up and build only
#   scripts/test-windows.sh --test   test the build already made
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build-windows"
steps=${1:-all}
case "$steps" in
    all | --build | --test) ;;
    *) echo "usage: scripts/test-windows.sh [--build | --test]" >&2; exit 2 ;;
esac

if [ "$steps" != --test ]; then
    bash "$root/scripts/setup.sh" --windows
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release \
          -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" >/dev/null
    cmake --build "$build" -j"$(nproc)"
fi
[ "$steps" = --build ] && exit 0

# The tests set the same prefix for themselves (tests/CMakeLists.txt).
export WINEPREFIX="$build/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

# The first start creates the prefix (some seconds); not inside a test.
stop_wine() { wineserver -k 2>/dev/null || true; }
trap stop_wine EXIT
wine wineboot --init </dev/null >/dev/null 2>&1
wineserver -w
status=0
ctest --test-dir "$build" --output-on-failure --no-tests=error </dev/null || status=1
# What depends on the processors the process may use, again on two and on one.
bash "$root/scripts/lib/fewer-processors.sh" ctest --test-dir "$build" --output-on-failure --no-tests=error \
    -L '^cores$' </dev/null || status=1
exit "$status"
