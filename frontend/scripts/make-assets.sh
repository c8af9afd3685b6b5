#!/usr/bin/env bash
# Rebuilds the icons and sounds under public/ from assets-src/. The results are committed, so
# this only needs to run after changing the sources. Needs chromium (renders the SVG: this
# ImageMagick build has no SVG reader), ImageMagick and sox.
set -euo pipefail
cd "$(dirname "$0")/.."

SVG=assets-src/appicon.svg
OUT=public
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
CONVERT=/usr/bin/convert

# ---- icons -----------------------------------------------------------------------------
chromium --headless --no-sandbox --disable-gpu --disable-background-networking \
  --disable-component-update --no-first-run --hide-scrollbars \
  --default-background-color=00000000 --window-size=1024,1024 \
  --screenshot="$TMP/icon.png" "file://$PWD/$SVG" >/dev/null 2>&1

png() { # size, destination
  "$CONVERT" "$TMP/icon.png" -filter Lanczos -resize "$1x$1" -strip -define png:compression-level=9 "$2"
}
png 1024 "$OUT/appicon.png"
cp "$OUT/appicon.png" "$OUT/icon-1024.png"
png 512 "$OUT/favicon-512.png"
png 192 "$OUT/favicon-192.png"
png 180 "$OUT/apple-touch-icon.png"
png 48 "$OUT/favicon-48.png"
png 32 "$OUT/favicon-32.png"
png 16 "$OUT/favicon-16.png"
"$CONVERT" "$OUT/favicon-16.png" "$OUT/favicon-32.png" "$OUT/favicon-48.png" "$OUT/favicon.ico"
cp "$SVG" "$OUT/favicon.svg"

# ---- sounds (16-bit mono, 44.1 kHz) ---------------------------------------------------------
S="sox -q -n -r 44100 -c 1 -b 16"
mkdir -p "$OUT/sounds"

# start-up: a rising four-note chime over a soft pad
i=0
for f in 523.25 659.25 783.99 1046.5; do
  $S "$TMP/n$i.wav" synth 1.7 sine "$f" sine "$(echo "$f*2" | bc)" remix - \
    fade q 0.005 1.7 1.5 vol 0.35 pad "$(echo "$i*0.11" | bc)" 0
  i=$((i + 1))
done
$S "$TMP/pad.wav" synth 2.1 sine 261.63 sine 392 remix - fade h 0.4 2.1 1.2 vol 0.18
sox -q -m "$TMP"/n0.wav "$TMP"/n1.wav "$TMP"/n2.wav "$TMP"/n3.wav "$TMP/pad.wav" "$TMP/start.wav"
sox -q -V1 "$TMP/start.wav" -r 44100 -c 1 -b 16 "$OUT/sounds/startup.wav" pad 0 0.4 reverb 35 50 60 trim 0 2.3 norm -4 fade q 0 2.3 0.4

# new message: two quick bright notes
$S "$TMP/m1.wav" synth 0.16 sine 1318.5 fade q 0.003 0.16 0.13
$S "$TMP/m2.wav" synth 0.26 sine 1760 fade q 0.003 0.26 0.22 pad 0.09 0
sox -q -m "$TMP/m1.wav" "$TMP/m2.wav" -r 44100 -c 1 -b 16 "$OUT/sounds/message.wav" pad 0 0.1 reverb 20 norm -6

# incoming call: two rings of a warm two-tone burst
$S "$TMP/r.wav" synth 0.42 sine 660 sine 880 remix - tremolo 18 40 fade q 0.01 0.42 0.08
sox -q "$TMP/r.wav" "$TMP/r.wav" "$TMP/ring.wav" pad 0 0.18
sox -q "$TMP/ring.wav" "$TMP/ring.wav" -r 44100 -c 1 -b 16 "$OUT/sounds/call.wav" pad 0 0.5 norm -5

ls -l "$OUT" "$OUT/sounds"
