#!/bin/sh
# The engine workbench and back changes nothing: scripts/engine-workbench.sh
# then scripts/engine-series.sh with no edit writes engine/patches/ again byte
# for byte. Then a one-line edit to the first patch's code, amended into its
# commit and the rest rebased onto it, changes that patch file and no other.
# Usage: check_engine_series.sh SOURCE_DIR
set -eu
root=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
bash "$root/scripts/engine-workbench.sh" "$tmp/bench" >/dev/null
bash "$root/scripts/engine-series.sh" --out "$tmp/same" "$tmp/bench" >/dev/null
if ! diff -r "$root/engine/patches" "$tmp/same"; then
    echo "FAIL: the series did not come back byte for byte from the workbench"
    exit 1
fi

git_in() {
    GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 git -C "$tmp/bench" -c user.name=test \
        -c user.email=test@localhost -c commit.gpgsign=false "$@"
}
first=$(head -1 "$root/engine/patches/series")
commit=$(git_in rev-list --reverse pinned..HEAD | head -1)
# The first line the first patch adds that is code (not blank, not a macro
# continuation), and its file.
edit=$(awk '/^\+\+\+ b\// { file = substr($0, 7) }
            /^\+[^+]/ && !/\\$/ && /[a-z]/ { print file; print substr($0, 2); exit }' "$root/engine/patches/$first")
file=$(printf '%s\n' "$edit" | sed -n 1p)
line=$(printf '%s\n' "$edit" | sed -n 2p)
branch=$(git_in symbolic-ref --short HEAD)
git_in checkout -q "$commit"
LINE=$line awk 'BEGIN { want = ENVIRON["LINE"] }
                !done && $0 == want { print $0 " // edited"; done = 1; next } { print }' \
    "$tmp/bench/$file" >"$tmp/edited"
cp "$tmp/edited" "$tmp/bench/$file"
git_in commit -q -a --amend --no-edit --cleanup=verbatim
git_in rebase -q --onto HEAD "$commit" "$branch"
bash "$root/scripts/engine-series.sh" --out "$tmp/edited-series" "$tmp/bench" >/dev/null
changed=$(diff -rq "$root/engine/patches" "$tmp/edited-series" | sed 's|^Files .*/\([^/]*\) and .* differ$|\1|')
if [ "$changed" != "$first" ]; then
    echo "FAIL: a one-line edit to $first ($file: $line) changed:"
    printf '%s\n' "$changed"
    exit 1
fi
echo "$(wc -l <"$root/engine/patches/series") patches back byte for byte; a one-line edit to $first changed that file alone"
