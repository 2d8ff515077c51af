#!/bin/sh
# ktvad-segments as a user runs it: output lines, error reporting, exit codes.
# usage: test_cli.sh PATH/TO/ktvad-segments MODEL JFK.wav
set -u
cli=$1 model=$2 jfk=$3
jfk_doc='{"segments":[{"t0_ms":320,"t1_ms":2270},{"t0_ms":3270,"t1_ms":4410},{"t0_ms":5380,"t1_ms":7680},{"t0_ms":8160,"t1_ms":10620}]}'
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0 passed=0

# check NAME EXPECTED_STATUS EXPECTED_STDOUT -- ARGS...
check() {
    name=$1 want_status=$2 want_out=$3
    shift 4
    "$cli" "$@" >"$tmp/out" 2>"$tmp/err"
    status=$?
    out=$(cat "$tmp/out")
    if [ "$status" != "$want_status" ] || [ "$out" != "$want_out" ]; then
        echo "FAIL $name: status $status (want $want_status)"
        echo "  stdout: $out"
        echo "  want:   $want_out"
        failures=$((failures + 1))
    else
        passed=$((passed + 1))
    fi
}

missing="$tmp/missing.wav"
check "one file" 0 "$jfk_doc" -- --model "$model" "$jfk"
check "two files, one line each" 0 "$jfk_doc
$jfk_doc" -- --model="$model" "$jfk" "$jfk"
check "a failing file" 1 "$jfk_doc
{\"error\":\"cannot open file: $missing\"}" -- --model "$model" "$jfk" "$missing"
check "bad model" 1 "" -- --model "$tmp/no-model.bin" "$jfk"
check "no files" 2 "" -- --model "$model"
check "unknown option" 2 "" -- --frobnicate "$jfk"
check "version" 0 "ktvad-segments 1.0.0" -- --version

"$cli" --model "$model" "$jfk" "$missing" >/dev/null 2>"$tmp/err"
if grep -q "cannot open file: $missing" "$tmp/err"; then
    passed=$((passed + 1))
else
    echo "FAIL error message on stderr: $(cat "$tmp/err" | tail -3)"
    failures=$((failures + 1))
fi
if "$cli" --help | grep -q "usage: ktvad-segments"; then
    passed=$((passed + 1))
else
    echo "FAIL --help"
    failures=$((failures + 1))
fi

echo "$passed passed, $failures failed"
[ "$failures" = 0 ]
