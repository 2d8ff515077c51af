#!/usr/bin/env bash
# Writes the engine workbench's commits (scripts/engine-workbench.sh) back to
# engine/patches/: one file per commit after "pinned", NNNN-<subject>.patch, holding
# the commit message, a blank line and the diff. The old series is replaced.
#
#   scripts/engine-series.sh [DIR]     default .deps/engine-workbench
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir=$(realpath -m "${1:-$root/.deps/engine-workbench}")

if [ -n "$(git -C "$dir" status --porcelain)" ]; then
    echo "engine-series: $dir has uncommitted changes; commit them first" >&2
    exit 1
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
n=0
for commit in $(git -C "$dir" rev-list --reverse pinned..HEAD); do
    n=$((n + 1))
    subject=$(git -C "$dir" log -1 --format=%s "$commit")
    slug=$(printf '%s' "$subject" | tr 'A-Z' 'a-z' | sed -e 's/[^a-z0-9]\{1,\}/-/g' -e 's/^-//' | cut -c1-56 | sed 's/-$//')
    file=$(printf '%04d-%s.patch' "$n" "$slug")
    {
        git -C "$dir" log -1 --format=%B "$commit" | sed -e :a -e '/^\n*$/{$d;N;ba' -e '}'
        echo
        git -C "$dir" -c diff.noprefix=false diff --no-color --no-ext-diff --no-renames "$commit^" "$commit"
    } >"$out/$file"
done
rm -f "$root"/engine/patches/*.patch
cp "$out"/*.patch "$root/engine/patches/"
echo "engine-series: wrote $n patches to engine/patches/"
