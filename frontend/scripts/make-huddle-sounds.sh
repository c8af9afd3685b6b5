#!/bin/sh
# Writes the huddle's reaction sounds and background-music loops (small synthesised MP3s) into
# public/sounds/. Needs sox and lame (Debian packages of the same names). Run from anywhere.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
out="$here/public/sounds"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out/reactions" "$out/musak"

mp3() { # wav, target, bitrate
  lame --quiet -m m -b "$3" --resample 22.05 "$1" "$2"
}

# Reactions: short tones, each recognisable by its shape.
reaction() { # name, sox synth arguments...
  name=$1
  shift
  sox -n -r 22050 -c 1 "$tmp/$name.wav" synth "$@" fade 0.01 -0 0.08 vol 0.6
  mp3 "$tmp/$name.wav" "$out/reactions/$name.mp3" 48
}
reaction thumbsup 0.25 sine 660:990
reaction clap 0.2 pinknoise
reaction laugh 0.45 sine 500 tremolo 12 90
reaction heart 0.35 sine 440 sine 554 remix -
reaction celebrate 0.5 square 523:1046 vol 0.4
reaction wave 0.4 sine 880:440
reaction wow 0.5 sine 300:700

# Music: a few seconds of a chord sequence per track, made to loop.
track() { # name, tempo per chord in seconds, chords as "f1,f2,f3" ...
  name=$1
  len=$2
  shift 2
  parts=""
  i=0
  for chord in "$@"; do
    set -- $(echo "$chord" | tr ',' ' ')
    sox -n -r 22050 -c 1 "$tmp/$name-$i.wav" synth "$len" sine "$1" sine "$2" sine "$3" remix - fade 0.05 -0 0.05 vol 0.25
    parts="$parts $tmp/$name-$i.wav"
    i=$((i + 1))
  done
  sox $parts "$tmp/$name.wav"
  mp3 "$tmp/$name.wav" "$out/musak/$name.mp3" 32
}
track lofi-chill-vibes 1.2 220,277,330 196,247,294 175,220,262 196,247,294
track happy-day 0.6 262,330,392 349,440,523 392,494,587 262,330,392
track energy-drive 0.4 330,415,494 294,370,440 262,330,392 294,370,440
track calm-ambient 2 131,196,262 147,220,294
track focus-beats 0.8 247,311,370 220,277,330 247,311,370 185,233,277
track pas-paa-den-knaldroede-gummibaad 0.5 392,494,587 440,554,659 392,494,587 330,415,494
