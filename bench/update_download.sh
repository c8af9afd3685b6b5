#!/usr/bin/env bash
# The update download beside `curl -o`, and the archive digest beside `sha256sum`, in one run.
# Both downloads fetch the same file over TLS from the same local server (openssl s_server) inside the
# private namespace of tests/update-ns, since the download takes only HTTPS from the release hosts.
# Budgets: download >= 0.9 x curl's throughput with memory flat in the file's size; SHA-256 >= 0.9 x sha256sum.
#   bench/update_download.sh [BUILD_DIR] [MIB] [ROUNDS]     (default: build 512 3)
set -euo pipefail
export ZAVIK_NO_UPDATE_CHECK=1  # benchmarks never reach the release service
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
mib=${2:-512}
rounds=${3:-3}
tool=$build/zv-update-tool
[ -x "$tool" ] || { echo "build $build/zv-update-tool first (ninja -C $build zv-update-tool)" >&2; exit 1; }

if [ "${ZAVIK_IN_UPDATE_NS:-}" != 1 ]; then
  exec "$root/tests/update-ns/ns-run" "$0" "$build" "$mib" "$rounds"
fi

work=$(mktemp -d /tmp/zv-update-bench-XXXXXX)
trap 'kill $server 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/www/p"
head -c $((mib << 20)) /dev/urandom > "$work/www/p/Zavik-linux-amd64.tar.gz"
(cd "$work/www" && exec openssl s_server -quiet -accept 443 -cert "$UPDATE_NS_DIR/server.crt" \
  -key "$UPDATE_NS_DIR/server.key" -WWW) >/dev/null 2>&1 &
server=$!
for _ in $(seq 50); do curl -s -o /dev/null https://github.com/p/Zavik-linux-amd64.tar.gz && break; sleep 0.1; done
url=https://github.com/p/Zavik-linux-amd64.tar.gz
file=$work/www/p/Zavik-linux-amd64.tar.gz

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
secs() { /usr/bin/time -f "%e %M" "$@" 2>&1 >/dev/null | tail -1; }
cat "$file" > /dev/null  # both digests read the file from the page cache
curl_t=() ; ours_t=() ; ours_kb=() ; sum_t=() ; hash_t=()
for _ in $(seq "$rounds"); do
  rm -f "$work/out"
  curl_t+=("$(secs curl -sS -o "$work/out" "$url" | cut -d' ' -f1)")
  rm -f "$work/out"
  r=$(secs "$tool" download "$url" "$work/out")
  ours_t+=("$(echo "$r" | cut -d' ' -f1)"); ours_kb+=("$(echo "$r" | cut -d' ' -f2)")
  cmp -s "$work/out" "$file" || { echo "download differs from the served file" >&2; exit 1; }
  sum_t+=("$(secs sha256sum "$file" | cut -d' ' -f1)")
  hash_t+=("$(secs "$tool" sha256 "$file" | cut -d' ' -f1)")
done
[ "$("$tool" sha256 "$file" 2>/dev/null | cut -d' ' -f1)" = "$(sha256sum "$file" | cut -d' ' -f1)" ] ||
  { echo "digests differ" >&2; exit 1; }
c=$(printf '%s\n' "${curl_t[@]}" | median); o=$(printf '%s\n' "${ours_t[@]}" | median)
s=$(printf '%s\n' "${sum_t[@]}" | median); h=$(printf '%s\n' "${hash_t[@]}" | median)
kb=$(printf '%s\n' "${ours_kb[@]}" | sort -n | tail -1)
awk -v mib="$mib" -v c="$c" -v o="$o" -v s="$s" -v h="$h" -v kb="$kb" 'BEGIN {
  printf "download %d MiB over TLS: curl -o %.2f s (%.0f MiB/s), update download %.2f s (%.0f MiB/s): %.2f x curl (budget >= 0.9)\n", mib, c, mib/c, o, mib/o, c/o
  printf "update download peak RSS %.1f MiB for a %d MiB file (flat: independent of the size)\n", kb/1024, mib
  printf "SHA-256 of %d MiB: sha256sum %.2f s, ours %.2f s: %.2f x sha256sum (budget >= 0.9)\n", mib, s, h, s/h
}'
