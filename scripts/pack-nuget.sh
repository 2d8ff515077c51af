#!/usr/bin/env bash
# Builds the Ktvad NuGet package (dotnet/Ktvad) from the libraries the other
# scripts build: ktvad.dll from build-windows/ (scripts/package-windows.sh or
# test-windows.sh) and libktvad.so from build/ (scripts/build.sh). Prints the
# package's path; OUT_DIR then holds that package alone.
#
# The version is the project's (scripts/lib/project.sh, as read by
# dotnet/Directory.Build.props) with "-dev-" and 12 hex digits of a hash of
# everything the package is made of: the two libraries, the model, the
# licences, the C# project and the SDK's version. NuGet's global cache keeps
# a package by id and version and never looks at the file again, so a build
# of other contents must have another version; the same contents keep theirs.
# With --release the version is the project's alone; --print-version prints
# the version and makes no package.
#
#   scripts/pack-nuget.sh [--release] [--print-version] [BUILD_DIR [WINDOWS_BUILD_DIR [OUT_DIR]]]
#   (defaults: build/, build-windows/, build-dotnet/nupkg/)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
release=0
print_version=0
while [ $# -gt 0 ]; do
    case $1 in
        --release) release=1 ;;
        --print-version) print_version=1 ;;
        *) break ;;
    esac
    shift
done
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
if [ "$print_version" = 1 ]; then
    stage=$(mktemp -d)
    trap 'rm -rf "$stage"' EXIT
fi
rm -rf "$stage"
mkdir -p "$stage"
# Without symbol tables; the exports are untouched. The name is the one
# DllImport("ktvad") looks for on Linux.
strip --strip-unneeded -o "$stage/libktvad.so" "$so"
x86_64-w64-mingw32-strip --strip-unneeded -o "$stage/ktvad.dll" "$dll"
sh "$root/tests/check_dll.sh" x86_64-w64-mingw32-objdump "$stage/ktvad.dll" >&2
cp "$model" "$stage/"
bash "$root/scripts/notices.sh" "$stage/licenses" --dll

export DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1
if [ "$release" = 0 ]; then
    # The libraries as built: strip stamps the DLL with the time.
    contents=$( { sha256sum "$so" "$dll" | cut -c1-64
                  (cd "$stage" && find . -type f ! -name 'ktvad.dll' ! -name 'libktvad.so' | LC_ALL=C sort |
                       xargs sha256sum)
                  (cd "$root/dotnet" && sha256sum Directory.Build.props Ktvad/*)
                  dotnet --version; } | sha256sum)
    version="$version-dev-${contents:0:12}"
fi
if [ "$print_version" = 1 ]; then
    echo "$version"
    exit 0
fi
mkdir -p "$out"
# One package in the folder: `dotnet add package` takes the newest version it
# finds there, and hashes are not in the order they were made.
rm -f "$out"/Ktvad.*.nupkg
dotnet pack "$root/dotnet/Ktvad/Ktvad.csproj" -c Release --nologo -v quiet \
    -p:KtvadNativeDir="$stage" -p:KtvadPackageVersion="$version" -o "$out" >&2
[ -f "$out/Ktvad.$version.nupkg" ] || { echo "pack-nuget: no $out/Ktvad.$version.nupkg" >&2; exit 1; }
echo "pack-nuget: from an app's folder: dotnet add package Ktvad --version $version --source $out" >&2
echo "$out/Ktvad.$version.nupkg"
