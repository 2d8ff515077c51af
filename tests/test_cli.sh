#!/bin/sh
# ktvad-segments as a user runs it: output lines, error reporting, exit codes,
# standard input, lost output and interruption.
# usage: test_cli.sh PATH/TO/ktvad-segments MODEL JFK.wav VERSION
# KTVAD_PYTHON names the Python interpreter (ctest sets it).
set -u
cli=$1 model=$2 jfk=$3 version=$4
jfk_unix=${jfk#Z:}   # under wine the paths carry the drive letter
jfk_doc='{"segments":[{"t0_ms":320,"t1_ms":2270},{"t0_ms":3270,"t1_ms":4410},{"t0_ms":5380,"t1_ms":7680},{"t0_ms":8160,"t1_ms":10620}]}'
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0 passed=0
pass() { passed=$((passed + 1)); }
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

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
check "bad model" 2 "" -- --model "$tmp/no-model.bin" "$jfk"
# A failed load says which it was: a file that does not open, or one that is
# not a model. Each row: name|model file|second line of standard error.
printf 'not a model' >"$tmp/text.bin"
while IFS='|' read -r name file second; do
    "$cli" --model "$file" "$jfk" >/dev/null 2>"$tmp/err"
    status=$?
    # (under wine the lines end in CR LF)
    if [ "$status" = 2 ] && [ "$(sed -n 1p "$tmp/err" | tr -d '\r')" = "ktvad-segments: failed to load VAD model: $file" ] &&
       [ "$(sed -n 2p "$tmp/err" | tr -d '\r')" = "$second" ]; then
        pass
    else
        fail "load failure, $name: status $status: $(cat "$tmp/err")"
    fi
done <<ROWS
missing|$tmp/no-model.bin|ktvad-segments: cannot open that file
not a model|$tmp/text.bin|ktvad-segments: that file is not a VAD model (e.g. $(basename "$model"))
ROWS
check "no files" 2 "" -- --model "$model"
check "unknown option" 2 "" -- --frobnicate "$jfk"
check "version" 0 "ktvad-segments $version" -- --version

check "options after the files" 1 "{\"error\":\"cannot open file: $missing\"}" -- "$missing" --model "$model"
check "-- ends the options" 1 "{\"error\":\"cannot open file: --verbose\"}" -- --model "$model" -- --verbose
check "--with-path" 1 "{\"path\":\"$jfk\",${jfk_doc#\{}
{\"path\":\"$missing\",\"error\":\"cannot open file: $missing\"}" -- --with-path --model "$model" "$jfk" "$missing"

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
# --help names the exit statuses.
help=$("$cli" --help | tr -d '\r')
if echo "$help" | grep -q "usage: ktvad-segments" &&
   echo "$help" | grep -q "^  1  some file failed, or standard output could not be written$" &&
   echo "$help" | grep -q "^  2  bad usage, or the model could not be loaded$"; then
    passed=$((passed + 1))
else
    echo "FAIL --help: $help"
    failures=$((failures + 1))
fi

# What follows needs POSIX pipes, signals and terminals: Linux only (under
# wine the runner collects standard output in a file anyway).
case $jfk in Z:*)
    echo "$passed passed, $failures failed"
    [ "$failures" = 0 ]
    exit
esac
mkdir "$tmp/tmpdir"

# "-" reads a WAV from standard input, here straight from ffmpeg's pipe, which
# leaves the data size at 0xFFFFFFFF; the same bytes saved by a pipe into a
# file read alike. Each row: name, ffmpeg codec.
if command -v ffmpeg >/dev/null 2>&1; then
    while read -r name codec; do
        ffmpeg -nostdin -loglevel error -i "$jfk" -c:a "$codec" -f wav - | TMPDIR="$tmp/tmpdir" "$cli" --model "$model" - >"$tmp/out" 2>"$tmp/err"
        status=$?
        if [ "$status" = 0 ] && [ "$(cat "$tmp/out")" = "$jfk_doc" ]; then pass; else fail "$name from a pipe: status $status: $(cat "$tmp/out" "$tmp/err")"; fi
        ffmpeg -nostdin -loglevel error -i "$jfk" -c:a "$codec" -f wav - | cat >"$tmp/piped.wav"
        check "$name saved from a pipe" 0 "$jfk_doc" -- --model "$model" "$tmp/piped.wav"
    done <<ROWS
16-bit pcm_s16le
float pcm_f32le
ROWS
else
    echo "SKIP ffmpeg pipes: no ffmpeg"
fi
# A refusal that ffmpeg fixes adds the command on standard error; the line
# keeps the library's message. Each row: name|ffmpeg options|message start
# (an mp3 under a .wav name is no RIFF file at all).
if command -v ffmpeg >/dev/null 2>&1; then
    while IFS='|' read -r name options message; do
        # shellcheck disable=SC2086
        ffmpeg -nostdin -loglevel error -y -i "$jfk" -t 1 $options "$tmp/$name.wav"
        "$cli" --model "$model" "$tmp/$name.wav" >"$tmp/out" 2>"$tmp/err"
        status=$?
        hint="ktvad-segments: convert it with: ffmpeg -i '$tmp/$name.wav' -ar 16000 -ac 1 -c:a pcm_s16le OUT.wav"
        if [ "$status" = 1 ] && grep -q "^{\"error\":\"$message" "$tmp/out" && [ "$(tail -1 "$tmp/err")" = "$hint" ]; then
            pass
        else
            fail "$name hint: status $status: $(cat "$tmp/out" "$tmp/err")"
        fi
    done <<ROWS
stereo|-ac 2|expected mono wav, got 2 channels
44k|-ar 44100|expected 16000 Hz wav, got 44100 Hz
24-bit|-c:a pcm_s24le|unsupported wav format (fmt=65534 bits=24)
mp3|-f mp3|not a RIFF/WAVE file
ROWS
    ffmpeg -nostdin -loglevel error -i "$jfk" -ac 2 -f wav - | "$cli" --model "$model" - >/dev/null 2>"$tmp/err"
    if tail -1 "$tmp/err" | grep -q "^ktvad-segments: convert it with: ffmpeg -i IN -ar 16000 -ac 1 -c:a pcm_s16le -f wav - | ktvad-segments -$"; then
        pass
    else
        fail "hint for standard input: $(cat "$tmp/err")"
    fi
fi
# Failures ffmpeg does not fix get no such line.
"$cli" --model "$model" "$missing" >/dev/null 2>"$tmp/err"
if grep -q "convert it with" "$tmp/err"; then fail "hint for a missing file: $(cat "$tmp/err")"; else pass; fi
# Without --model, where the installed model would be: the message says how to name one.
"$cli" "$jfk" >/dev/null 2>"$tmp/err"
status=$?
if [ "$status" = 2 ] && grep -q -- "name a model with --model PATH" "$tmp/err"; then pass; else fail "no model: status $status: $(cat "$tmp/err")"; fi
# A second "-" finds standard input already read.
cat "$jfk" | "$cli" --model "$model" - - >"$tmp/out" 2>"$tmp/err"
status=$?
want="$jfk_doc
{\"error\":\"standard input was already read by an earlier -\"}"
if [ "$status" = 1 ] && [ "$(cat "$tmp/out")" = "$want" ]; then pass; else fail "second -: status $status: $(cat "$tmp/out" "$tmp/err")"; fi
# A missing file whose name is not UTF-8: the library gives no document (the
# message cannot be JSON); the line is an error all the same, with U+FFFD.
latin1_missing=$(printf '%s/caf\351.wav' "$tmp")
for option in "" --with-path; do
    # shellcheck disable=SC2086
    "$cli" --model "$model" $option "$latin1_missing" >"$tmp/out" 2>/dev/null
    status=$?
    want="{\"error\":\"cannot open file: $tmp/caf\357\277\275.wav\"}"
    [ -n "$option" ] && want="{\"path\":\"$tmp/caf\357\277\275.wav\",${want#\{}"
    want=$(printf "$want")
    if [ "$status" = 1 ] && [ "$(cat "$tmp/out")" = "$want" ]; then pass; else fail "non-UTF-8 missing $option: status $status: $(cat "$tmp/out")"; fi
done
# Standard input that is not a WAV, and "-" named by --with-path.
printf 'not a wav' | "$cli" --model "$model" --with-path - "$jfk" >"$tmp/out" 2>/dev/null
status=$?
want="{\"path\":\"-\",\"error\":\"not a RIFF/WAVE file\"}
{\"path\":\"$jfk\",${jfk_doc#\{}"
if [ "$status" = 1 ] && [ "$(cat "$tmp/out")" = "$want" ]; then pass; else fail "bad standard input: status $status: $(cat "$tmp/out")"; fi
if [ -z "$(ls -A "$tmp/tmpdir")" ]; then pass; else fail "temporary files left: $(ls -A "$tmp/tmpdir")"; fi

# --with-path escapes names as JSON: quote, backslash, control characters,
# non-ASCII; bytes that are not UTF-8 become U+FFFD. Each line must parse.
odd_dir="$tmp/odd"
mkdir "$odd_dir"
for name in 'q"uote.wav' 'back\slash.wav' "$(printf 'tab\tnew\nline.wav')" 'ünï €.wav' "$(printf 'latin1\351.wav')"; do
    cp "$jfk" "$odd_dir/$name"
done
"$cli" --model "$model" --with-path "$odd_dir"/* >"$tmp/out" 2>"$tmp/err"
status=$?
# The names as the directory holds them, decoded the same way by Python.
verdict=$("${KTVAD_PYTHON:?set by ctest}" -c '
import json, os, sys
want = sorted(os.path.join(os.fsencode(sys.argv[2]), n).decode("utf-8", "replace")
              for n in os.listdir(os.fsencode(sys.argv[2])))
docs = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8")]
got = sorted(d["path"] for d in docs)
print("ok" if got == want and all(len(d["segments"]) == 4 for d in docs) else "got %r, want %r" % (got, want))
' "$tmp/out" "$odd_dir" 2>&1)
if [ "$status" = 0 ] && [ "$verdict" = ok ]; then pass; else fail "--with-path names: status $status: $verdict"; fi

# Output that cannot be written: a full device, a closed descriptor. Each row:
# name, redirection.
while read -r name redirect; do
    eval "\"\$cli\" --model \"\$model\" \"\$jfk\" \"\$jfk\" $redirect 2>\"\$tmp/err\""
    status=$?
    if [ "$status" = 1 ] && grep -q "^ktvad-segments: cannot write standard output: " "$tmp/err"; then
        pass
    else
        fail "$name: status $status: $(cat "$tmp/err")"
    fi
done <<ROWS
/dev/full >/dev/full
closed-stdout >&-
ROWS

# Interrupted while it waits for standard input: the two documents it
# finished are on standard output, and its temporary file is gone.
{ sleep 6; } | TMPDIR="$tmp/tmpdir" timeout -s INT 3 "$cli" --model "$model" "$jfk" "$jfk" - >"$tmp/out" 2>"$tmp/err"
status=$?
if [ "$(cat "$tmp/out")" = "$jfk_doc
$jfk_doc" ] && [ "$status" = 124 ]; then pass; else fail "interrupted run: status $status: $(cat "$tmp/out" "$tmp/err")"; fi
if [ -z "$(ls -A "$tmp/tmpdir")" ]; then pass; else fail "temporary files left after SIGINT: $(ls -A "$tmp/tmpdir")"; fi

# Progress on standard error only when it is a terminal (the quiet test above
# has it a file).
if command -v script >/dev/null 2>&1; then
    script -qec "\"$cli\" --model \"$model\" \"$jfk\" \"$jfk\" >\"$tmp/out\"" /dev/null >"$tmp/tty" 2>&1
    status=$?
    if [ "$status" = 0 ] && grep -q "1/2 $jfk" "$tmp/tty" && grep -q "2/2 $jfk" "$tmp/tty" &&
       [ "$(cat "$tmp/out")" = "$jfk_doc
$jfk_doc" ]; then
        pass
    else
        fail "progress on a terminal: status $status: $(cat -v "$tmp/tty")"
    fi
else
    echo "SKIP progress: no script(1)"
fi

echo "$passed passed, $failures failed"
[ "$failures" = 0 ]
