#!/usr/bin/env bash
# Copies the licence files a package carries (packaging/notices.txt) into DIR:
# those of the code in every build, and with --dll also the runtimes linked
# into the Windows DLL.
#
#   scripts/notices.sh DIR [--dll]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dest=${1:?usage: notices.sh DIR [--dll]}
want=all
[ "${2:-}" = --dll ] && want=dll
mkdir -p "$dest"
while read -r name scope source; do
    case "$name" in '' | '#'*) continue ;; esac
    [ "$scope" = all ] || [ "$scope" = "$want" ] || continue
    case "$source" in
        /*) ;;
        *) source="$root/$source" ;;
    esac
    cp "$source" "$dest/$name"
done < "$root/packaging/notices.txt"
