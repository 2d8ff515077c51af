#!/bin/sh
# Runs the core suites of a GoogleTest program, those whose names end in
# Core (each path of ours once, with at most one detection of real speech),
# under a runner such as qemu or valgrind if one is given. Fails when no test
# matches, so a renamed suite cannot leave the run testing nothing.
# usage: run_core_tests.sh PROGRAM [RUNNER ARGS...]
set -eu
program=$1
shift
filter='*Core.*'
# Listed natively: listing runs no test.
count=$("$program" --gtest_list_tests --gtest_filter="$filter" | grep -c '^  ' || true)
if [ "$count" -eq 0 ]; then
    echo "run_core_tests: no test of $program matches $filter" >&2
    exit 1
fi
echo "run_core_tests: $count tests of $program match $filter"
exec "$@" "$program" --gtest_filter="$filter" --gtest_brief=1
