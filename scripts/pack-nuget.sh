#!/usr/bin/env bash
# Builds the Ktvad NuGet package (dotnet/Ktvad) from the libraries the other
# scripts build: ktvad.dll from build-windows/ (scripts/package-windows.sh or
# test-windows.sh) and libktvad.so from build/ (scripts/build.sh). The version
# is the project's (scripts/lib/project.sh, read by dotnet/Directory.Build.props).
#
#   scripts/pack-nuget.sh [BUILD_DIR [WINDOWS_BUILD_DIR [OUT_DIR]]]
#   (defaults: build/, build-windows/, build-dotnet/nupkg/)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/lib/project.sh"   # version, model_file
build=${1:-$root/build}
build_windows=${2:-$root/build-windows}
out=${3:-$root/build-dotnet/nupkg}
so="$build/libktvad.so.1"
dll="$build_windows/ktvad.dll"
model="$root/.deps/models/$model_file"
for f in "$so" "$dll" "$model"; do
    [ -f "$f" ] || { echo "pack-nuget: $f is missing (run scripts/build.sh and scripts/package-windows.sh)" >&2; exit 1; }
done
command -v dotnet >/dev/null || { echo "pack-nuget: dotnet is not installed" >&2; exit 1; }

stage="$root/build-dotnet/native"
rm -rf "$stage"
mkdir -p "$stage" "$out"
# Without symbol tables; the exports are untouched. The name is the one
# DllImport("ktvad") looks for on Linux.
strip --strip-unneeded -o "$stage/libktvad.so" "$so"
x86_64-w64-mingw32-strip --strip-unneeded -o "$stage/ktvad.dll" "$dll"
sh "$root/tests/check_dll.sh" x86_64-w64-mingw32-objdump "$stage/ktvad.dll" >&2
cp "$model" "$stage/"
bash "$root/scripts/notices.sh" "$stage/licenses" --dll

rm -f "$out/Ktvad.$version.nupkg"
export DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1
dotnet pack "$root/dotnet/Ktvad/Ktvad.csproj" -c Release --nologo -v quiet \
    -p:KtvadNativeDir="$stage" -o "$out" >&2
[ -f "$out/Ktvad.$version.nupkg" ] || { echo "pack-nuget: no $out/Ktvad.$version.nupkg" >&2; exit 1; }
echo "$out/Ktvad.$version.nupkg"
