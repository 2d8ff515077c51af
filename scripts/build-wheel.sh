#!/usr/bin/env bash
# Builds the Python wheel: the package in python/ktvad/ with libktvad.so, the
# model and their licences inside, tagged py3-none-<platform>. Offline, with
# Debian's python3-build, python3-setuptools and python3-wheel.
#
#   scripts/build-wheel.sh [BUILD_DIR [OUT_DIR]]   (defaults: build/, dist/)
#
# The platform tag is manylinux_2_X_x86_64 when every versioned symbol the
# library needs (glibc, libstdc++, libgcc) is within that policy and it links
# only libraries the policy allows; linux_x86_64 otherwise (scripts/lib/wheel_tag.py).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/lib/project.sh"   # version, model_file
build=$(cd "${1:-$root/build}" && pwd)
out=${2:-$root/dist}
mkdir -p "$out"
out=$(cd "$out" && pwd)
lib="$build/libktvad.so.1"
model="$root/.deps/models/$model_file"
for f in "$lib" "$model"; do
    [ -f "$f" ] || { echo "build-wheel: $f is missing (run scripts/build.sh)" >&2; exit 1; }
done

source "$root/scripts/lib/python.sh"
plat=$("$python" "$root/scripts/lib/wheel_tag.py" "$lib")

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cp "$root/python/pyproject.toml" "$root/python/setup.py" "$root/README.md" "$root/LICENSE" "$stage/"
echo "$version" > "$stage/VERSION"
printf '[bdist_wheel]\nplat_name = %s\n' "$plat" > "$stage/setup.cfg"
mkdir -p "$stage/ktvad/licenses"
cp "$root/python/ktvad/"*.py "$stage/ktvad/"
python_module_with_facts "$root/python/ktvad/__init__.py" "$stage/ktvad/__init__.py"
cp -L "$lib" "$stage/ktvad/libktvad.so.1"
strip --strip-unneeded "$stage/ktvad/libktvad.so.1"
cp "$model" "$stage/ktvad/"
bash "$root/scripts/notices.sh" "$stage/ktvad/licenses"

(cd "$stage" && "$python" -m build --no-isolation --wheel --outdir "$out" . >"$stage/build.log" 2>&1) || {
    cat "$stage/build.log" >&2
    exit 1
}
wheel="$out/ktvad-$version-py3-none-$plat.whl"
[ -f "$wheel" ] || { echo "build-wheel: expected $wheel" >&2; ls "$out" >&2; exit 1; }
echo "$wheel"
