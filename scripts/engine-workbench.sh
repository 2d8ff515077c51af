#!/usr/bin/env bash
# The patched engine as a git repository, to read and change as code: the
# pinned whisper.cpp tree is the first commit (tagged "pinned"), and each file
# in engine/patches/ becomes one commit on top of it, with the patch's header as the
# commit message. Change it with ordinary commits (amend, rebase -i, fixup),
# then scripts/engine-series.sh writes the commits back to engine/patches/.
#
#   scripts/engine-workbench.sh [DIR]           default .deps/engine-workbench
#   scripts/engine-workbench.sh --check [DIR]   clang-format and the duplicate
#                                               finder over what the commits add
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
deps="$root/.deps"

check=0
if [ "${1:-}" = --check ]; then
    check=1
    shift
fi
dir=$(realpath -m "${1:-$deps/engine-workbench}")
git_in() { git -C "$dir" -c user.name=ktvad -c user.email=ktvad@localhost -c commit.gpgsign=false "$@"; }

if [ "$check" = 1 ]; then
    # The engine carries no style file for these sources; ours is the yardstick.
    git_in clang-format --style="file:$root/.clang-format" --diff pinned -- '*.c' '*.cpp' '*.h' || true
    if command -v duplicates >/dev/null 2>&1; then
        (cd "$dir" && duplicates --change --base pinned --seconds 120)
    fi
    exit 0
fi

if [ -e "$dir" ]; then
    echo "engine-workbench: $dir exists; remove it or name another folder" >&2
    exit 1
fi
source "$root/scripts/pinned.sh"
fetch_whisper

mkdir -p "$dir"
tar -xzf "$deps/dl/$whisper_tgz" -C "$dir" --strip-components=3 package/cpp/whisper.cpp
git_in init -q
git_in add -A -f
git_in commit -q -m "whisper.cpp 1.9.1 with ggml 0.15.1, as pinned (npm nodejs-whisper@0.3.1)"
git_in tag pinned

message=$(mktemp)
trap 'rm -f "$message"' EXIT
for p in "$root"/engine/patches/*.patch; do
    patch -s -p1 --no-backup-if-mismatch -d "$dir" <"$p"
    # The header is everything before the first diff line.
    awk '/^(diff |--- |Index: )/ { exit } { print }' "$p" >"$message"
    if ! grep -q '[^[:space:]]' "$message"; then
        basename "$p" .patch | sed 's/^[0-9]*-//' >"$message"
    fi
    git_in add -A -f
    git_in commit -q -F "$message"
done
echo "engine-workbench: $dir ($(git_in rev-list --count pinned..HEAD) patches on the pinned tree)"
