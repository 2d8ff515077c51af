#!/usr/bin/env bash
# The .NET part: packs Ktvad (scripts/pack-nuget.sh) from build/'s libktvad.so
# and build-windows/'s ktvad.dll, runs the xunit tests on this machine's .NET
# through the package and, published for win-x64, under wine, then checks the package's files and build targets and
# runs the README's example as a fresh console app, on Linux and published for
# win-x64 under wine (tests/test_dotnet_package.py), then builds the Windows
# zip and checks it (tests/test_windows_zip.py). Needs build/
# (scripts/build.sh); builds the DLL when build-windows/ has none.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/lib/project.sh"   # version, model_file
if ! command -v dotnet >/dev/null 2>&1; then
    echo "test-dotnet: SKIPPED: dotnet is not installed; the .NET package was not built or tested"
    exit 0
fi
bash "$root/scripts/setup.sh" --windows
export DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1
# One compiler server for the several builds below (shut down on exit).
export UseSharedCompilation=true
start=$SECONDS

build_windows="$root/build-windows"
if [ ! -f "$build_windows/ktvad.dll" ]; then
    cmake -S "$root" -B "$build_windows" -DCMAKE_BUILD_TYPE=Release -DKTVAD_ENGINE_NATIVE=OFF -DKTVAD_ENGINE_ONLY= \
          -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" >/dev/null
    cmake --build "$build_windows" -j"$(nproc)" --target ktvad
fi
nupkg=$(bash "$root/scripts/pack-nuget.sh" "$root/build" "$build_windows")
source "$root/scripts/lib/python.sh"

# The Windows zip (its file list, sources and C# example on Mono and .NET),
# beside the rest: it needs only the Ktvad project restored, as the pack left it.
zip_log=$(mktemp)
# Nothing left running: wine, and the build servers dotnet starts.
stop_servers() {
    wineserver -k 2>/dev/null || true
    dotnet build-server shutdown >/dev/null 2>&1 || true
    rm -f "$zip_log"
}
trap stop_servers EXIT
KTVAD_LIBRARY="$root/build/libktvad.so.1" KTVAD_TEST_MODEL="$root/.deps/models/$model_file" \
    KTVAD_TEST_JFK_WAV="$root/.deps/samples/jfk.wav" \
    KTVAD_NETSTANDARD_ASSETS="$root/build-dotnet/Ktvad/obj/project.assets.json" \
    "$python" -m unittest discover -v -s "$root/tests" -p test_windows_zip.py </dev/null >"$zip_log" 2>&1 &
zip_test=$!

status=0
version=$(basename "$nupkg" .nupkg)
version=${version#Ktvad.}
tests="$root/dotnet/Ktvad.Tests/Ktvad.Tests.csproj"
# The package just made, not one restored earlier with the same version.
rm -rf "$root/build-dotnet/packages/ktvad"
dotnet test "$tests" -c Release --nologo -p:KtvadPackageVersion="$version" </dev/null || status=1

export WINEPREFIX="$build_windows/wine" WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY
WINEDLLOVERRIDES="mscoree,mshtml=" wine wineboot --init </dev/null >/dev/null 2>&1
wineserver -w
# The same tests on the DLL: published for win-x64 as a program of their own
# (dotnet test has no Windows host here), under wine. A published .NET
# program needs wine's mscoree, so only mshtml is turned off; a crash ends
# the run instead of waiting in wine's debugger.
tests_win="$root/build-dotnet/Ktvad.Tests/win-x64"
rm -rf "$tests_win"
if dotnet publish "$tests" -c Release -r win-x64 --self-contained --nologo -v quiet \
        -p:KtvadPackageVersion="$version" -o "$tests_win" </dev/null >/dev/null; then
    echo "test-dotnet: the xunit tests on ktvad.dll under wine"
    (cd "$tests_win" && WINEDLLOVERRIDES="mshtml=;winedbg.exe=d" wine Ktvad.Tests.exe </dev/null 2>/dev/null) ||
        status=1
else
    status=1
fi
KTVAD_NUPKG="$nupkg" KTVAD_BUILD="$root/build" KTVAD_WINDOWS_BUILD="$build_windows" KTVAD_TEST_JFK_WAV="$root/.deps/samples/jfk.wav" KTVAD_WINEPREFIX="$WINEPREFIX" \
    "$python" -m unittest discover -v -s "$root/tests" -p test_dotnet_package.py </dev/null || status=1
wait "$zip_test" || status=1
cat "$zip_log"
echo "test-dotnet: $((SECONDS - start)) s"
exit "$status"
