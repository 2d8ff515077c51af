#!/bin/sh
# Every engine patch opens with a description for upstream: a subject line,
# a blank line, a body (what, why, the measured effect) and an "Upstream:"
# line saying whether and how it is meant for upstream; then its diff.
# Usage: check_patch_headers.sh PATCHES_DIR
set -eu
status=0
for p in "$1"/*.patch; do
    header=$(awk '/^(diff |--- )/ { exit } { print }' "$p")
    name=$(basename "$p")
    subject=$(printf '%s\n' "$header" | sed -n 1p)
    blank=$(printf '%s\n' "$header" | sed -n 2p)
    body_lines=$(printf '%s\n' "$header" | sed -n '3,$p' | grep -vc '^Upstream:' || true)
    if [ -z "$subject" ] || [ -n "$blank" ] || [ "$body_lines" -lt 3 ]; then
        echo "$name: no subject line, blank line and description before its diff"
        status=1
    fi
    if ! printf '%s\n' "$header" | grep -q '^Upstream: [a-z]'; then
        echo "$name: no \"Upstream:\" line"
        status=1
    fi
    if ! grep -q '^diff \|^--- ' "$p"; then
        echo "$name: no diff"
        status=1
    fi
done
[ "$status" = 0 ] && echo "$(ls "$1"/*.patch | wc -l) patches, each with a description and an Upstream line"
exit "$status"
