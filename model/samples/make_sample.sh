#!/usr/bin/env bash
# Makes samples/noisy.wav: 4 s of synthesised speech at 48 kHz, mono, 16-bit,
# mixed with pink noise and a 50 Hz hum at about 5 dB SNR.
# Needs espeak-ng and sox (tools/install-deps training).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# Intermediates in 32-bit float so that nothing clips before the final level.
f32=(-e floating-point -b 32)
# -R: repeatable noise and dither, so the file comes out the same every time.
sx() { sox -R -V1 "$@"; }

espeak-ng -v en -s 150 -w "$tmp/speech_raw.wav" \
  "The quick brown fox jumps over the lazy dog. Please call me back when you can."
sx "$tmp/speech_raw.wav" -r 48000 -c 1 "${f32[@]}" "$tmp/speech.wav" norm -6 pad 0.2 4 trim 0 4

sx -n -r 48000 -c 1 "${f32[@]}" "$tmp/pink.wav" synth 4 pinknoise vol 0.3
sx -n -r 48000 -c 1 "${f32[@]}" "$tmp/hum.wav" synth 4 sine 50 sine 100 sine 150 remix - vol 0.1
sx -m -v 1 "$tmp/pink.wav" -v 1 "$tmp/hum.wav" "${f32[@]}" "$tmp/noise_raw.wav"

rms() { sox "$1" -n stat 2>&1 | awk '/^RMS +amplitude/ {print $3}'; }
# Noise 5 dB below the speech (RMS over the whole clip, pauses included).
gain=$(awk -v s="$(rms "$tmp/speech.wav")" -v n="$(rms "$tmp/noise_raw.wav")" \
  'BEGIN { printf "%.6f", s / n / 10^(5/20) }')
sx -m -v 1 "$tmp/speech.wav" -v "$gain" "$tmp/noise_raw.wav" "${f32[@]}" "$tmp/mix.wav"
sx "$tmp/mix.wav" -r 48000 -c 1 -b 16 -e signed-integer "$here/noisy.wav" norm -1
sox --i "$here/noisy.wav"
