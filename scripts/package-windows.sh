#!/usr/bin/env bash
# Builds ktvad.dll (build-windows/) and packs dist/ktvad-<version>-win64.zip:
# the DLL, header, import libraries, .def, model, usage text, the C# source
# and its .NET assembly, the Python module, and licences.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/lib/project.sh"   # version, model_file
build="$root/build-windows"
deps="$root/.deps"
bash "$root/scripts/setup.sh" --windows

# Every engine copy, none built for this machine (-march=native).
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKTVAD_ENGINE_NATIVE=OFF -DKTVAD_ENGINE_ONLY= \
      -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" >/dev/null
cmake --build "$build" -j"$(nproc)" --target ktvad ktvad_internal
# Each copy's instructions within its CPU features, none in initialisers;
# checked before the symbols are stripped.
ctest --test-dir "$build" -R '^engine_isa$' --output-on-failure --no-tests=error

name="ktvad-$version-win64"
dll="$build/ktvad.dll"
stage="$root/dist/$name"
rm -rf "$stage" "$root/dist/$name.zip"
mkdir -p "$stage/licenses"
# Without the symbol table; exports are untouched.
x86_64-w64-mingw32-strip --strip-unneeded -o "$stage/ktvad.dll" "$dll"
# Refuse to pack a DLL with stray exports or runtime DLL imports.
sh "$root/tests/check_dll.sh" x86_64-w64-mingw32-objdump "$stage/ktvad.dll"
cp "$root/include/ktvad.h" "$root/src/ktvad.def" "$stage/"
cp "$build/libktvad.dll.a" "$stage/"
# MSVC-style import library, made from the same .def.
llvm-dlltool -m i386:x86-64 -d "$root/src/ktvad.def" -l "$stage/ktvad.lib"
cp "$deps/models/$model_file" "$stage/"
sed "s/@VERSION@/$version/g; s/@MODEL_FILE@/$model_file/g" "$root/packaging/windows/README.txt" > "$stage/README.txt"
# The C# source of the Ktvad NuGet package, its netstandard2.0 assembly for
# .NET Framework and Mono, and the Python package's module.
command -v dotnet >/dev/null || { echo "package-windows: dotnet is needed to build Ktvad.Net.dll" >&2; exit 1; }
DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 dotnet build "$root/dotnet/Ktvad/Ktvad.csproj" -c Release \
    -f netstandard2.0 --nologo -v quiet -o "$root/build-dotnet/zip" >/dev/null
cp "$root/build-dotnet/zip/Ktvad.Net.dll" "$root/build-dotnet/zip/Ktvad.Net.xml" "$stage/"
# One C# file: the source and the facts that the build wrote for it.
cat "$root/dotnet/Ktvad/Ktvad.cs" "$root/build-dotnet/Ktvad/obj/Release/netstandard2.0/KtvadFacts.g.cs" > "$stage/Ktvad.cs"
python_module_with_facts "$root/python/ktvad/__init__.py" "$stage/ktvad.py"

bash "$root/scripts/notices.sh" "$stage/licenses" --dll

# Windows line endings for the texts people open in Notepad.
for f in "$stage/README.txt" "$stage/licenses/"*.txt; do
    sed -i 's/\r$//; s/$/\r/' "$f"
done

(cd "$root/dist" && zip -q -X -r "$name.zip" "$name")
echo "package: dist/$name.zip"
unzip -l "$root/dist/$name.zip"
