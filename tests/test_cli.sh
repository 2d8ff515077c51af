#!/bin/sh
# ktvad-segments as a user runs it: output lines, error reporting, exit codes.
# usage: test_cli.sh PATH/TO/ktvad-segments MODEL JFK.wav
set -u
cli=$1 model=$2 jfk=$3
jfk_unix=${jfk#Z:}   # under wine the paths carry the drive letter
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

check "options after the files" 1 "{\"error\":\"cannot open file: $missing\"}" -- "$missing" --model "$model"
check "-- ends the options" 1 "{\"error\":\"cannot open file: --verbose\"}" -- --model "$model" -- --verbose

# Quiet by default: standard error holds only the host's own line.
"$cli" --model "$model" "$missing" >/dev/null 2>"$tmp/err"
err=$(tr -d '\r' <"$tmp/err")
if [ "$err" = "ktvad-segments: $missing: cannot open file: $missing" ]; then
    passed=$((passed + 1))
else
    echo "FAIL standard error is not just the host's message: $(head -3 "$tmp/err")"
    failures=$((failures + 1))
fi
# --verbose lets the engine's diagnostics through, also after the file name.
"$cli" --model "$model" "$missing" --verbose >/dev/null 2>"$tmp/err"
if grep -q "whisper_vad" "$tmp/err" && grep -q "cannot open file: $missing" "$tmp/err"; then
    passed=$((passed + 1))
else
    echo "FAIL --verbose: $(tail -3 "$tmp/err")"
    failures=$((failures + 1))
fi

# 32-bit float as ffmpeg writes it (WAVE_FORMAT_EXTENSIBLE); 2 s, so the
# last segment also shows the cut at the end of the audio.
if command -v ffmpeg >/dev/null 2>&1; then
    ffmpeg -nostdin -loglevel error -y -i "$jfk_unix" -t 2 -c:a pcm_f32le "$tmp/f32.wav"
    check "ffmpeg float wav" 0 '{"segments":[{"t0_ms":320,"t1_ms":2000}]}' -- "$tmp/f32.wav" --model "$model"
else
    echo "SKIP ffmpeg float wav: no ffmpeg"
fi
if "$cli" --help | grep -q "usage: ktvad-segments"; then
    passed=$((passed + 1))
else
    echo "FAIL --help"
    failures=$((failures + 1))
fi

echo "$passed passed, $failures failed"
[ "$failures" = 0 ]
