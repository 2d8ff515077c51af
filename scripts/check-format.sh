#!/usr/bin/env bash
# Fails when one of our C or C++ sources differs from what clang-format 14
# makes of it with .clang-format. The engine's tree in .deps/ is not ours.
#   scripts/check-format.sh          check, list the differences
#   scripts/check-format.sh --fix    rewrite the files in place
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
format=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$format" ] || ! "$format" --version | grep -q 'version 14\.'; then
    echo "check-format: clang-format 14 not found (scripts/setup.sh installs it)" >&2
    exit 1
fi
mapfile -t files < <(find include src engine tests bench tools -type f \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) | sort)
if [ "${1:-}" = --fix ]; then
    "$format" -i "${files[@]}"
else
    "$format" --dry-run -Werror "${files[@]}"
    echo "check-format: ${#files[@]} files as .clang-format lays them out"
fi
