#!/usr/bin/env bash
# Cold load of the whole UI through the browser shell beside nginx serving the same files, in
# Chromium (bench/cold_load.mjs). Budget: <= 1.2 x nginx.
#   bench/cold_load.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
rounds=${2:-15}
command -v nginx >/dev/null || { echo "nginx not found (Debian package nginx-light)" >&2; exit 1; }
[ -x "$build/zavik" ] || { echo "build $build/zavik first" >&2; exit 1; }
[ -d "$root/tests/e2e/node_modules/playwright-core" ] || { echo "run npm ci in tests/e2e first" >&2; exit 1; }

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# nginx serves the tree the executable embeds when zavik-web-serve can dump it, else frontend/dist.
dist="$tmp/tree"
if [ -x "$build/host/web/zavik-web-serve" ]; then
  "$build/host/web/zavik-web-serve" --dump="$dist"
else
  cp -r "$root/frontend/dist" "$dist"
fi

free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 40000))
    ss -Hltn "sport = :$p" | grep -q . || { echo "$p"; return; }
  done
}
nport=$(free_port)
mkdir -p "$tmp/nginx/logs"
user_line=""
[ "$(id -u)" = 0 ] && user_line="user root;"
cat >"$tmp/nginx/nginx.conf" <<CONF
$user_line
worker_processes auto;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nodelay on;
  keepalive_timeout 30s;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  types {
    text/html html; text/javascript js; text/css css; application/wasm wasm; image/svg+xml svg;
    image/png png; image/x-icon ico; audio/mpeg mp3; audio/wav wav; text/plain txt; application/json json;
  }
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$nport;
    root $dist;
    location / { try_files \$uri /index.html; }
  }
}
CONF
nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" &
pids+=($!)

key=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
HOME=$tmp ZAVIK_BROWSER_KEY=$key DALVO_API_BASE=http://127.0.0.1:9/api/v1 DISPLAY= WAYLAND_DISPLAY= \
  "$build/zavik" --shell=browser --no-open --listen=127.0.0.1:0 >"$tmp/zavik.out" 2>&1 &
pids+=($!)
url=""
for _ in $(seq 100); do
  url=$(grep -m1 -o 'http://127\.0\.0\.1:[0-9]*/' "$tmp/zavik.out" 2>/dev/null || true)
  [ -n "$url" ] && break
  sleep 0.05
done
[ -n "$url" ] || { echo "zavik did not start" >&2; cat "$tmp/zavik.out" >&2; exit 1; }
for _ in $(seq 100); do curl -fs -o /dev/null "http://127.0.0.1:$nport/index.html" && break; sleep 0.05; done

echo "$(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
node "$root/bench/cold_load.mjs" "$url" "$key" "http://127.0.0.1:$nport/" "$rounds"
