#!/usr/bin/env bash
# Cold load of the whole UI through the browser shell beside nginx serving the same files, in
# Chromium (bench/cold_load.mjs). Budget: <= 1.2 x nginx.
#   bench/cold_load.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
export ZAVIK_NO_UPDATE_CHECK=1  # benchmarks never reach the release service
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
rounds=${2:-15}
command -v nginx >/dev/null || { echo "nginx not found (Debian package nginx-light)" >&2; exit 1; }
[ -x "$build/zavik" ] || { echo "build $build/zavik first" >&2; exit 1; }
[ -d "$root/tests/e2e/node_modules/playwright-core" ] || { echo "run npm ci in tests/e2e first" >&2; exit 1; }

source "$root/bench/nginx_peer.sh"

# nginx serves the tree the executable embeds when zavik-web-serve can dump it, else frontend/dist.
dist="$tmp/tree"
if [ -x "$build/host/web/zavik-web-serve" ]; then
  "$build/host/web/zavik-web-serve" --dump="$dist"
else
  cp -r "$root/frontend/dist" "$dist"
fi

start_nginx "$dist"

key=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
HOME=$tmp ZAVIK_BROWSER_KEY=$key DALVO_API_BASE=http://127.0.0.1:9/api/v1 DISPLAY= WAYLAND_DISPLAY= \
  "$build/zavik" --shell=browser --no-open --listen=127.0.0.1:0 >"$tmp/zavik.out" 2>&1 &
pids+=($!)
url=$(wait_url "$tmp/zavik.out")
[ -n "$url" ] || { echo "zavik did not start" >&2; cat "$tmp/zavik.out" >&2; exit 1; }

echo "$(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
node "$root/bench/cold_load.mjs" "$url" "$key" "http://127.0.0.1:$nport/" "$rounds"
