#!/bin/sh
# Runs a Windows program under wine, passing standard output on without the
# CRs that the C runtime's text mode adds. Exit status is the program's.
# usage: wine_run.sh WINE PROGRAM.exe ARGS...
set -u
out=$(mktemp) || exit 125
"$@" >"$out"
status=$?
tr -d '\r' <"$out"
rm -f "$out"
exit "$status"
