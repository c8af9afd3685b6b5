#!/usr/bin/env bash
# The speech model download beside `curl -o` of the same file from the same loopback server, in one run,
# and the download's peak RSS at two file sizes (memory must be flat in the file's size).
# The stand-in encoder is a sparse file; the two other model files are small, as in the real model.
# Budget: download >= 0.9 x curl's throughput.
#   bench/model-download.sh [BUILD_DIR] [MIB] [ROUNDS]     (default: build 512 3)
set -euo pipefail
export ZAVIK_NO_UPDATE_CHECK=1
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
mib=${2:-512}
rounds=${3:-3}
small=$((mib / 8))
tool=$build/zv-model-tool
[ -x "$tool" ] || { echo "build $tool first (ninja -C $build zv-model-tool)" >&2; exit 1; }

# tmpfs when there is one: the figure is the transfer, not the disk.
base=/dev/shm
[ -w "$base" ] || base=${TMPDIR:-/tmp}
work=$(mktemp -d "$base/zv-model-bench-XXXXXX")
server=
trap '[ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$work"' EXIT
models=$work/www/models/parakeet-tdt-0.6b-v3
mkdir -p "$models" "$work/home"
head -c 90000 /dev/urandom > "$models/vocab.txt"
head -c $((2 << 20)) /dev/urandom > "$models/decoder_joint-model.int8.onnx"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
python3 -m http.server --bind 127.0.0.1 --directory "$work/www" "$port" >/dev/null 2>&1 &
server=$!
url=http://127.0.0.1:$port
for _ in $(seq 100); do curl -sf -o /dev/null "$url/models/parakeet-tdt-0.6b-v3/vocab.txt" && break; sleep 0.1; done

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
measure() { /usr/bin/time -f "%e %M" "$@" 2>&1 >/dev/null | tail -1; }
ours() { rm -rf "$work/home/.zv"; HOME=$work/home ZAVIK_MODEL_HOST=$url measure "$tool" download; }

run_size() {
  local size=$1
  rm -f "$models/encoder-model.int8.onnx"
  truncate -s $((size << 20)) "$models/encoder-model.int8.onnx"
  curl_t=(); ours_t=(); ours_kb=()
  for _ in $(seq "$rounds"); do
    rm -f "$work/out"
    curl_t+=("$(measure curl -sS -o "$work/out" "$url/models/parakeet-tdt-0.6b-v3/encoder-model.int8.onnx" | cut -d' ' -f1)")
    rm -f "$work/out"
    r=$(ours)
    ours_t+=("$(echo "$r" | cut -d' ' -f1)"); ours_kb+=("$(echo "$r" | cut -d' ' -f2)")
    cmp -s "$work/home/.zv/models/parakeet/encoder-model.int8.onnx" "$models/encoder-model.int8.onnx" ||
      { echo "download differs from the served file" >&2; exit 1; }
  done
  c=$(printf '%s\n' "${curl_t[@]}" | median); o=$(printf '%s\n' "${ours_t[@]}" | median)
  kb=$(printf '%s\n' "${ours_kb[@]}" | sort -n | tail -1)
  echo "$size $c $o $kb"
}

read -r _ cs os kbs < <(run_size "$small")
read -r _ c o kb < <(run_size "$mib")
awk -v mib="$mib" -v small="$small" -v c="$c" -v o="$o" -v kb="$kb" -v kbs="$kbs" 'BEGIN {
  printf "model download of a %d MiB file on loopback: curl -o %.2f s (%.0f MiB/s), store %.2f s (%.0f MiB/s): %.2f x curl (budget >= 0.9)\n", mib, c, mib/c, o, mib/o, c/o
  printf "store peak RSS %.1f MiB for %d MiB, %.1f MiB for %d MiB: %.2f x (flat: independent of the size)\n", kb/1024, mib, kbs/1024, small, kb/kbs
}'
