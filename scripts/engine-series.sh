#!/usr/bin/env bash
# Writes the engine workbench's commits (scripts/engine-workbench.sh) back to
# engine/patches/: one file per commit after "pinned", holding the commit
# message, a blank line and the diff (git's format, without index lines, so a
# change to one patch changes no other file), and the series file listing them
# in commit order. A commit whose message ends in "Patch-Name: NAME" is written
# to NAME.patch, without that line; one without it is a new patch, named with
# the next free number and its subject. The old series is replaced.
#
#   scripts/engine-series.sh [--out DIR] [WORKBENCH]
#       WORKBENCH  default .deps/engine-workbench
#       --out      write the series there instead of engine/patches/
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
patches="$root/engine/patches"
dest=$patches
if [ "${1:-}" = --out ]; then
    dest=$(realpath -m "$2")
    shift 2
fi
dir=$(realpath -m "${1:-$root/.deps/engine-workbench}")
# The user's and the system's git settings stay out of what is written.
git_in() { GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 git -C "$dir" "$@"; }

if [ -n "$(git_in status --porcelain)" ]; then
    echo "engine-series: $dir has uncommitted changes; commit them first" >&2
    exit 1
fi
commits=$(git_in rev-list --reverse pinned..HEAD)
# A commit that --onto could not apply whole waits to be mended.
for commit in $commits; do
    if git_in log -1 --format=%B "$commit" | grep -q '^Rejected-Hunks: '; then
        echo "engine-series: $(git_in log -1 --format=%s "$commit") still has Rejected-Hunks lines; mend it first" >&2
        exit 1
    fi
done
# A commit squashed from several keeps the first one's name.
trailer() { git_in log -1 --format=%B "$1" | sed -n 's/^Patch-Name: \([^/ ]\{1,\}\)$/\1/p' | head -1; }

declare -A names
for commit in $commits; do
    names[$commit]=$(trailer "$commit")
done

# Numbers in use, so a new patch takes the next one.
last=0
for name in "${names[@]}" $(ls "$patches" | sed -n 's/\.patch$//p'); do
    n=$(printf '%s' "$name" | sed -n 's/^0*\([0-9]\{1,\}\)-.*/\1/p')
    [ -n "$n" ] && [ "$n" -gt "$last" ] && last=$n
done

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for commit in $commits; do
    name=${names[$commit]}
    if [ -z "$name" ]; then
        last=$((last + 1))
        subject=$(git_in log -1 --format=%s "$commit")
        slug=$(printf '%s' "$subject" | tr 'A-Z' 'a-z' | sed -e 's/[^a-z0-9]\{1,\}/-/g' -e 's/^-//' | cut -c1-56 |
               sed 's/-$//')
        name=$(printf '%04d-%s' "$last" "$slug")
        echo "engine-series: new patch $name.patch"
    fi
    if [ -e "$out/$name.patch" ]; then
        echo "engine-series: two commits are named $name; take the Patch-Name line out of the new one" >&2
        exit 1
    fi
    {
        git_in log -1 --format=%B "$commit" | sed '/^Patch-Name: /d' | sed -e :a -e '/^\n*$/{$d;N;ba' -e '}'
        echo
        git_in -c core.attributesFile=/dev/null diff --no-color --no-ext-diff --no-textconv --no-renames \
            --no-relative --diff-algorithm=myers --indent-heuristic --unified=3 --inter-hunk-context=0 \
            --src-prefix=a/ --dst-prefix=b/ "$commit^" "$commit" | sed '/^index [0-9a-f]*\.\.[0-9a-f]*/d'
    } >"$out/$name.patch"
    echo "$name.patch" >>"$out/series"
done
touch "$out/series"
mkdir -p "$dest"
rm -f "$dest"/*.patch "$dest/series"
cp "$out"/* "$dest/"
echo "engine-series: wrote $(wc -l <"$out/series") patches to $dest"
