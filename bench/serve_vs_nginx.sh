#!/usr/bin/env bash
# Embedded file serving beside nginx serving the same files from disk, all on 127.0.0.1, measured
# by wrk in one run. Budgets: the local web front serves at >= 0.8 x nginx; the browser shell (the
# front behind the real transport) serves small files at >= 1.0 x nginx.
#   bench/serve_vs_nginx.sh [BUILD_DIR] [SECONDS] [ROUNDS]
#   ZAVIK_BIN=path        the zavik executable to measure (default BUILD_DIR/zavik)
#   SERVE_PATHS="/a /b"   measure only these files of the tree
#   ZAVIK_BEFORE=path     another zavik executable measured in the same rounds ("shell-before"), to show a
#                         change of the transport beside the same nginx figures
# The servers take turns, round after round, and each one's median is reported, so that load from
# elsewhere on the machine falls on all of them alike.
# Servers: nginx (temporary config, 127.0.0.1 only), zavik-web-serve (the web front alone behind a
# plain cpp-httplib loopback server), the same server without the front answering with the entry
# page ("bare server": the transport's own ceiling) and, when the build has it, zavik's browser
# shell (the real transport).
set -euo pipefail
export ZAVIK_NO_UPDATE_CHECK=1  # benchmarks never reach the release service

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
secs=${2:-5}
rounds=${3:-5}
conns=${WRK_CONNECTIONS:-16}
threads=${WRK_THREADS:-2}
command -v nginx >/dev/null || { echo "nginx not found (Debian package nginx-light)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk not found" >&2; exit 1; }
serve="$build/host/web/zavik-web-serve"
[ -x "$serve" ] || { echo "build $serve first: ninja -C $build zavik-web-serve" >&2; exit 1; }

source "$root/bench/nginx_peer.sh"

# nginx serves exactly the bytes that the executable embeds.
dist="$tmp/tree"
"$serve" --dump="$dist"
[ -f "$dist/index.html" ] || { echo "the embedded tree has no index.html" >&2; exit 1; }

# The biggest file that the tree embeds, and the entry page.
big=$(cd "$dist" && find . -type f -printf '%s %P\n' | sort -nr | awk 'NR == 1 { sub(/^[0-9]+ /, ""); print }')
paths=("/index.html" "/$big")
# SERVE_PATHS="/index.html": only these files (the small-file figure alone takes a fraction of the time).
[ -n "${SERVE_PATHS:-}" ] && read -r -a paths <<<"$SERVE_PATHS"

start_nginx "$dist"

"$serve" --port=0 --threads=64 >"$tmp/serve.out" 2>&1 &
pids+=($!)
"$serve" --bare --port=0 --threads=64 >"$tmp/bare.out" 2>&1 &
pids+=($!)

key=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
zbin=${ZAVIK_BIN:-$build/zavik}
zbefore=${ZAVIK_BEFORE:-}
zavik_url="" before_url=""
start_shell() {  # executable output-file
  ZAVIK_BROWSER_KEY=$key DALVO_API_BASE=http://127.0.0.1:9/api/v1 "$1" --shell=browser --no-open --listen=127.0.0.1:0 \
    >"$2" 2>&1 &
  pids+=($!)
}
[ -x "$zbin" ] && start_shell "$zbin" "$tmp/zavik.out"
[ -n "$zbefore" ] && [ -x "$zbefore" ] && start_shell "$zbefore" "$tmp/before.out"

serve_url=$(wait_url "$tmp/serve.out")
[ -n "$serve_url" ] || { echo "zavik-web-serve did not start" >&2; cat "$tmp/serve.out" >&2; exit 1; }
bare_url=$(wait_url "$tmp/bare.out")
[ -x "$zbin" ] && zavik_url=$(wait_url "$tmp/zavik.out")
[ -f "$tmp/before.out" ] && before_url=$(wait_url "$tmp/before.out")

# Same bytes from every server, or the comparison means nothing.
for p in "${paths[@]}"; do
  a=$(curl -fs "http://127.0.0.1:$nport$p" | sha256sum)
  b=$(curl -fs "${serve_url%/}$p" | sha256sum)
  [ "$a" = "$b" ] || { echo "nginx and the web front differ on $p" >&2; exit 1; }
  if [ -n "$zavik_url" ]; then
    c=$(curl -fs -H "X-Zavik-Key: $key" "${zavik_url%/}$p" | sha256sum)
    [ "$a" = "$c" ] || { echo "(zavik embeds another build of the UI than zavik-web-serve: browser shell left out; rebuild both)"; zavik_url=""; }
  fi
  if [ -n "$before_url" ]; then
    c=$(curl -fs -H "X-Zavik-Key: $key" "${before_url%/}$p" | sha256sum)
    [ "$a" = "$c" ] || { echo "(ZAVIK_BEFORE embeds another build of the UI: left out)"; before_url=""; }
  fi
done

measure() {  # url [header] -> "requests/s MiB/s"
  local out
  if [ -n "${2:-}" ]; then
    out=$(wrk -t"$threads" -c"$conns" -d"${secs}s" -H "$2" "$1")
  else
    out=$(wrk -t"$threads" -c"$conns" -d"${secs}s" "$1")
  fi
  local rps tr
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  tr=$(awk '/^Transfer\/sec:/ {v=$2; u=substr(v, length(v)-1); n=v+0; if (u=="GB") n*=1024; else if (u=="KB") n/=1024; else if (u!="MB") n/=1048576; printf "%.1f", n}' <<<"$out")
  if grep -q 'Non-2xx\|Socket errors' <<<"$out"; then echo "wrk reported errors for $1:" >&2; grep 'Non-2xx\|Socket errors' <<<"$out" >&2; fi
  echo "$rps $tr"
}

median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "wrk -t$threads -c$conns -d${secs}s on 127.0.0.1, $(nproc) cores, median of $rounds rounds taken in turn; load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "files: the embedded tree ($(find "$dist" -type f | wc -l) files), nginx reading a copy of it from disk"
printf '%-40s %-14s %12s %10s %8s\n' file server requests/s MiB/s "x nginx"
status=0
for p in "${paths[@]}"; do
  size=$(stat -c %s "$dist${p}")
  n_r="" n_m="" s_r="" s_m="" z_r="" z_m="" b_r="" b_m="" o_r="" o_m=""
  for _ in $(seq "$rounds"); do
    read -r a b < <(measure "http://127.0.0.1:$nport$p"); n_r+=" $a"; n_m+=" $b"
    read -r a b < <(measure "${serve_url%/}$p"); s_r+=" $a"; s_m+=" $b"
    if [ "$p" = /index.html ]; then
      read -r a b < <(measure "${bare_url%/}$p"); b_r+=" $a"; b_m+=" $b"
    fi
    if [ -n "$zavik_url" ]; then
      read -r a b < <(measure "${zavik_url%/}$p" "X-Zavik-Key: $key"); z_r+=" $a"; z_m+=" $b"
    fi
    if [ -n "$before_url" ]; then
      read -r a b < <(measure "${before_url%/}$p" "X-Zavik-Key: $key"); o_r+=" $a"; o_m+=" $b"
    fi
  done
  n_rps=$(median <<<"$n_r")
  s_rps=$(median <<<"$s_r")
  printf '%-40s %-14s %12.0f %10.1f %8s\n' "$p ($size B)" nginx "$n_rps" "$(median <<<"$n_m")" "1.00"
  ratio=$(awk -v a="$s_rps" -v b="$n_rps" 'BEGIN {printf "%.2f", a / b}')
  printf '%-40s %-14s %12.0f %10.1f %8s\n' "" web-front "$s_rps" "$(median <<<"$s_m")" "$ratio"
  awk -v r="$ratio" 'BEGIN {exit !(r >= 0.8)}' || status=1
  if [ -n "$b_r" ]; then
    b_rps=$(median <<<"$b_r")
    printf '%-40s %-14s %12.0f %10.1f %8s\n' "" "bare server" "$b_rps" "$(median <<<"$b_m")" "$(awk -v a="$b_rps" -v b="$n_rps" 'BEGIN {printf "%.2f", a / b}')"
  fi
  if [ -n "$zavik_url" ]; then
    z_rps=$(median <<<"$z_r")
    zr=$(awk -v a="$z_rps" -v b="$n_rps" 'BEGIN {printf "%.2f", a / b}')
    printf '%-40s %-14s %12.0f %10.1f %8s\n' "" browser-shell "$z_rps" "$(median <<<"$z_m")" "$zr"
    if [ "$p" = /index.html ]; then
      awk -v r="$zr" 'BEGIN {exit !(r >= 1.0)}' && shell_small="met ($zr x)" || shell_small="MISSED ($zr x)"
    fi
  fi
  if [ -n "$o_r" ]; then
    o_rps=$(median <<<"$o_r")
    printf '%-40s %-14s %12.0f %10.1f %8s\n' "" shell-before "$o_rps" "$(median <<<"$o_m")" "$(awk -v a="$o_rps" -v b="$n_rps" 'BEGIN {printf "%.2f", a / b}')"
  fi
done
if [ $status = 0 ]; then echo "budget (web front >= 0.8 x nginx): met"; else echo "budget (web front >= 0.8 x nginx): MISSED"; fi
[ -n "${shell_small:-}" ] && echo "budget (browser shell, small file, >= 1.0 x nginx): $shell_small"
exit $status
