#!/usr/bin/env bash
# A devserver with mail killed outright (SIGKILL) cannot stop its Cyrus. The next devserver of the same data file
# stops that Cyrus before starting its own; a Cyrus whose starter still runs is never reaped; an orderly stop
# leaves no Cyrus and no marker behind.
set -euo pipefail
cd "$(dirname "$0")/../.."

if ! why=$(scripts/cyrus check); then
  echo "SKIP devserver-killed: $why"
  exit 0
fi
[ -d devserver/node_modules ] || { echo "FAIL: devserver/node_modules is missing (npm ci in devserver)"; exit 1; }

work=$(mktemp -d -t zavik-mail-kill.XXXXXX)
data="$work/state.json"
dev_pid=""
cleanup() {
  [ -n "$dev_pid" ] && kill -KILL "$dev_pid" 2>/dev/null || true
  local d
  for d in $(cat "$data.cyrus" "$work"/dirs 2>/dev/null); do scripts/cyrus stop "$d" >/dev/null 2>&1 || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Starts a devserver with mail on the data file; sets dev_pid, waits for its "mail:" line.
start_devserver() {
  local n=$1
  (cd devserver && exec node --import tsx src/main.ts --port=0 --seed=1 --mail --data-file="$data") \
    >"$work/dev$n.out" 2>"$work/dev$n.err" &
  dev_pid=$!
  for _ in $(seq 600); do
    grep -q '^mail: ' "$work/dev$n.out" 2>/dev/null && break
    kill -0 "$dev_pid" 2>/dev/null || { echo "FAIL: devserver $n exited"; cat "$work/dev$n.err"; exit 1; }
    sleep 0.1
  done
  grep -q '^mail: http' "$work/dev$n.out" || { echo "FAIL: devserver $n has no mail server"; cat "$work/dev$n.out" "$work/dev$n.err"; exit 1; }
}

# The master of a Cyrus directory, checked to be that Cyrus.
master_of() {
  local pid
  pid=$(cat "$1/cyrus.pid")
  tr '\0' ' ' <"/proc/$pid/cmdline" | grep -qF -- "-C $1/imapd.conf " || { echo "FAIL: $pid is not the master of $1"; exit 1; }
  echo "$pid"
}

gone() {  # gone PID DIR WHAT
  for _ in $(seq 100); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$1" 2>/dev/null; then echo "FAIL: $3: master $1 still runs"; exit 1; fi
  if pgrep -f -- "-C $2/imapd.conf" >/dev/null; then echo "FAIL: $3: Cyrus processes left"; exit 1; fi
  [ ! -e "$2" ] || { echo "FAIL: $3: $2 left behind"; exit 1; }
}

start_devserver 1
dir1=$(cat "$data.cyrus")
echo "$dir1" >>"$work/dirs"
master1=$(master_of "$dir1")
kill -KILL "$dev_pid"
wait "$dev_pid" 2>/dev/null || true
dev_pid=""
kill -0 "$master1" 2>/dev/null || { echo "FAIL: Cyrus died with the devserver (nothing to test)"; exit 1; }

# While its starter runs, a Cyrus is not reaped: here the starter is this shell.
other=$(mktemp -d -t zavik-cyrus-live.XXXXXX)
rmdir "$other"
echo "$other" >>"$work/dirs"
scripts/cyrus start "$other" >/dev/null
if scripts/cyrus reap "$other" 2>/dev/null; then echo "FAIL: a Cyrus whose starter runs was reaped"; exit 1; fi
master_of "$other" >/dev/null

start_devserver 2
gone "$master1" "$dir1" "after the restart"
dir2=$(cat "$data.cyrus")
echo "$dir2" >>"$work/dirs"
[ "$dir2" != "$dir1" ] || { echo "FAIL: the marker still names the old Cyrus"; exit 1; }
master2=$(master_of "$dir2")

# An orderly stop takes its Cyrus and the marker along.
kill -TERM "$dev_pid"
for _ in $(seq 300); do kill -0 "$dev_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$dev_pid" 2>/dev/null && { echo "FAIL: the devserver did not stop"; exit 1; }
dev_pid=""
gone "$master2" "$dir2" "after SIGTERM"
[ ! -e "$data.cyrus" ] || { echo "FAIL: the marker outlived the devserver's Cyrus"; exit 1; }

# The other Cyrus is still there, and stop removes it.
master_other=$(master_of "$other")
scripts/cyrus stop "$other"
gone "$master_other" "$other" "scripts/cyrus stop"
echo "devserver-killed: ok"
