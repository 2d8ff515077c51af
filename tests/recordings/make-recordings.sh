#!/usr/bin/env bash
# Makes the recordings that the engine fixtures are measured on: 16 kHz mono
# 16-bit WAVs from espeak-ng, sox and ffmpeg, and one 32-bit float WAV from
# python3, byte-identical from run to run with the same tools (noise from
# fixed seeds, no dither). SHA256SUMS beside
# this script lists what Debian 12's tools make.
#
#   make-recordings.sh OUTDIR [JFK_WAV]
#
# JFK_WAV defaults to .deps/samples/jfk.wav (scripts/setup.sh makes it).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
source "$root/scripts/lib/python.sh"
[ $# -ge 1 ] && [ $# -le 2 ] || { echo "usage: $0 OUTDIR [JFK_WAV]" >&2; exit 2; }
out=$1
jfk=${2:-$root/.deps/samples/jfk.wav}
[ -f "$jfk" ] || { echo "make-recordings: no $jfk (run scripts/setup.sh)" >&2; exit 1; }

mkdir -p "$out"
work=$(mktemp -d "$out/.work.XXXXXX")
trap 'rm -rf "$work"' EXIT
export LC_ALL=C

# sox: -R repeatable noise, -D no dither, -V1 errors only (clipping is wanted).
sx() { sox -R -D -V1 "$@"; }

# speak NAME VOICE WPM TEXT: espeak-ng speech, resampled to 16 kHz.
speak() {
    espeak-ng -v "$2" -s "$3" -w "$work/$1.raw.wav" "$4"
    sx "$work/$1.raw.wav" -r 16000 -c 1 -b 16 "$work/$1.wav"
}

# silence NAME SECONDS
silence() { sx -n -r 16000 -c 1 -b 16 "$work/$1.wav" trim 0 "$2"; }

# keep NAME SOURCE [EFFECT...]: the final 16 kHz mono 16-bit file.
keep() {
    local name=$1 src=$2
    shift 2
    sx "$src" -r 16000 -c 1 -b 16 -e signed-integer "$out/$name.wav" "$@"
}

# rms FILE: RMS amplitude (full scale 1).
rms() { sox "$1" -n stat 2>&1 | awk '/^RMS +amplitude/ {print $3}'; }

s1="The quick brown fox jumps over the lazy dog."
s2="Voice activity detection finds the parts of a recording that hold speech."
s3="Seven silver spoons were counted twice before dinner."
s4="Please call back after the tone, and leave your number."
speak a en-us 160 "$s1"
speak b en-us 160 "$s2"
speak c en-us 160 "$s3"
speak d en-us 160 "$s4"

# Speech with pauses of known length between the sentences.
silence p010 0.10; silence p015 0.15; silence p020 0.20; silence p025 0.25
silence p030 0.30; silence p100 1.00; silence p250 2.50; silence p500 5.00
sx "$work/a.wav" "$work/p030.wav" "$work/b.wav" "$work/p100.wav" \
    "$work/c.wav" "$work/p250.wav" "$work/d.wav" "$out/speech-long-pauses.wav"
sx "$work/a.wav" "$work/p010.wav" "$work/b.wav" "$work/p015.wav" \
    "$work/c.wav" "$work/p020.wav" "$work/d.wav" "$work/p025.wav" "$work/a.wav" \
    "$out/speech-short-pauses.wav"
# One short word between long silences.
speak yes en-us 160 "yes"
sx "$work/p500.wav" "$work/yes.wav" "$work/p500.wav" "$out/single-word.wav"

# Voices, languages and speeds.
speak v-f3-fast en-us+f3 280 "$s2 $s3"
speak v-m7-slow en+m7 100 "$s1"
speak v-gb-f2 en-gb+f2 170 "$s4 $s2"
speak v-de de+m3 150 "Die Spracherkennung sucht in der Aufnahme nach gesprochenen Worten."
speak v-fr fr+f4 150 "La detection de la voix trouve les passages parles dans un enregistrement."
speak v-es es 200 "La deteccion de voz busca las partes habladas de una grabacion."
for v in v-f3-fast v-m7-slow v-gb-f2 v-de v-fr v-es; do
    keep "voice-${v#v-}" "$work/$v.wav"
done

# Speech in noise: SNR over the whole clip, noise from a fixed seed.
speak mix en-us 150 "$s1 $s3 $s4"
sx "$work/mix.wav" "$work/mixp.wav" pad 0.5 0.5
mix_len=$(soxi -D "$work/mixp.wav")
speech_rms=$(rms "$work/mixp.wav")
for colour in white pink brown; do
    sx -n -r 16000 -c 1 -b 16 "$work/$colour.wav" synth "$mix_len" "${colour}noise" vol 0.3
    noise_rms=$(rms "$work/$colour.wav")
    for snr in 20 10 5 0; do
        gain=$(awk -v s="$speech_rms" -v n="$noise_rms" -v db="$snr" \
            'BEGIN { printf "%.6f", s / n / exp(log(10) * db / 20) }')
        sx -m "$work/mixp.wav" -v "$gain" "$work/$colour.wav" "$out/noise-$colour-${snr}dB.wav"
    done
done
# Noise alone.
keep noise-white-only "$work/white.wav"

# Level: very quiet (-45 dB) and clipped (+24 dB) speech.
keep speech-quiet "$work/mixp.wav" gain -45
keep speech-clipped "$work/mixp.wav" gain 24

# Band-limited like a telephone line, and with mains hum under it.
keep speech-telephone "$work/mixp.wav" sinc 300-3400
sx -n -r 16000 -c 1 -b 16 "$work/hum.wav" synth "$mix_len" sine 50 vol 0.2
sx -m "$work/mixp.wav" "$work/hum.wav" "$out/speech-hum.wav"

# Not speech: tones, a chirp, a pulsed tone, silence.
synth() { local name=$1; shift; sx -n -r 16000 -c 1 -b 16 "$out/$name.wav" synth "$@"; }
synth tone-440 3 sine 440 vol 0.5
synth tone-chord 3 sine 697 sine 1209 remix 1,2 vol 0.4
synth chirp 4 sine 100-7000 vol 0.5
synth tone-pulsed 0.2 square 300 vol 0.3 pad 0 0.3 repeat 7
keep silence "$work/p500.wav"

# Lengths: shorter than one 512-sample window, one sample either side of a
# window, and speech up to the last sample (cut inside the last word).
keep short-300-samples "$work/a.wav" trim 4000s 300s
keep short-511-samples "$work/a.wav" trim 4000s 511s
keep short-513-samples "$work/a.wav" trim 4000s 513s
keep speech-cut-at-end "$work/b.wav" trim 0 -0.45
keep speech-odd-length "$work/c.wav" pad 0 0.123 trim 0 40037s
# Speech from the first sample: leading silence removed.
keep speech-from-start "$work/d.wav" silence 1 1s 0.5%

# The jfk sample, and jfk looped to 5 minutes as scripts/bench.sh makes it.
cp "$jfk" "$out/jfk.wav"
ffmpeg -nostdin -loglevel error -y -stream_loop -1 -i "$jfk" -t 300 \
    -map_metadata -1 -fflags +bitexact -ar 16000 -ac 1 -c:a pcm_s16le "$work/jfk-300s.wav"
mv "$work/jfk-300s.wav" "$out/jfk-300s.wav"

# jfk as a host passes int16 values as floats without scaling them: each
# sample's integer value in a 32-bit float WAV (format 3), not clipped.
"$python" - "$jfk" "$work/jfk-unscaled.wav" <<'EOF'
import array, struct, sys, wave
with wave.open(sys.argv[1]) as w:
    assert (w.getnchannels(), w.getsampwidth(), w.getframerate()) == (1, 2, 16000)
    pcm = array.array("h", w.readframes(w.getnframes()))
if sys.byteorder == "big":
    pcm.byteswap()
samples = array.array("f", pcm)
if sys.byteorder == "big":
    samples.byteswap()
data = samples.tobytes()
fmt = struct.pack("<HHIIHHH", 3, 1, 16000, 16000 * 4, 4, 32, 0)
fact = struct.pack("<I", len(samples))
with open(sys.argv[2], "wb") as f:
    f.write(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + len(fact) + 8 + len(data)) + b"WAVE")
    f.write(b"fmt " + struct.pack("<I", len(fmt)) + fmt)
    f.write(b"fact" + struct.pack("<I", len(fact)) + fact)
    f.write(b"data" + struct.pack("<I", len(data)) + data)
EOF
mv "$work/jfk-unscaled.wav" "$out/jfk-unscaled.wav"
