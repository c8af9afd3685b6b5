# Shared by the load benchmarks that measure a server of ours beside nginx serving the same files.
# Source it after `set -euo pipefail`; it makes $tmp (removed on exit) and the list pids (killed on
# exit), and offers free_port, wait_url and start_nginx.

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 40000))
    ss -Hltn "sport = :$p" | grep -q . || { echo "$p"; return; }
  done
}

wait_url() {  # file -> first line that looks like a URL, within 5 s
  for _ in $(seq 100); do
    local u
    u=$(grep -m1 -o 'http://127\.0\.0\.1:[0-9]*/' "$1" 2>/dev/null || true)
    [ -n "$u" ] && { echo "$u"; return; }
    sleep 0.05
  done
}

# start_nginx DIR: nginx on 127.0.0.1:$nport serving DIR from disk, with the same content types as
# the web front, keep-alive and sendfile; returns once it answers.
start_nginx() {
  # A free port may be taken (as a client's ephemeral port) before nginx binds it: try a few.
  local attempt
  for attempt in 1 2 3; do start_nginx_once "$1" && return; done
  return 1
}

start_nginx_once() {
  local dist=$1
  nport=$(free_port)
  mkdir -p "$tmp/nginx/logs"
  local user_line=""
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
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_requests 1000000;
  keepalive_timeout 30s;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  types {
    text/html html; text/javascript js; text/css css; application/wasm wasm; image/svg+xml svg;
    image/png png; image/x-icon ico; audio/mpeg mp3; audio/wav wav; text/plain txt; application/json json;
  }
  charset utf-8;
  charset_types text/javascript text/css text/plain;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$nport;
    root $dist;
    location / { try_files \$uri /index.html; }
  }
}
CONF
  nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" 2>>"$tmp/nginx/logs/start.log" &
  local npid=$!
  pids+=($npid)
  for _ in $(seq 100); do
    curl -fs -o /dev/null "http://127.0.0.1:$nport/index.html" && return
    kill -0 "$npid" 2>/dev/null || return 1
    sleep 0.05
  done
  echo "nginx did not start" >&2
  cat "$tmp/nginx/logs/error.log" >&2
  return 1
}
