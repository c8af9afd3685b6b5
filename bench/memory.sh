#!/usr/bin/env bash
# Memory of the signed-in client as a user runs it, beside the same UI in a Chromium app window, in one run:
#   gtk        zavik --shell=gtk under Xvfb, signed in through the stored token file, showing #general
#   chromium   zavik --shell=browser (the host) + `chromium --app=URL` with a throwaway profile, same account
# Each figure is the PSS of the whole process tree (the program and every descendant: web, network and
# GPU/renderer processes, sandbox helpers), summed from /proc/PID/smaps_rollup, SETTLE seconds after start.
# PSS splits shared pages among the processes mapping them, so the two trees never count a page twice.
# A breakdown per process is printed for the last run; a screenshot of each lands in tests/e2e/artifacts/memory/.
# Budget: gtk <= 0.5 x chromium.
# Usage: bench/memory.sh [BUILD_DIR] [RUNS] [SETTLE_SECONDS]     (default: build 3 20; ZAVIK_BIN overrides)
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
ROOT=$PWD
BUILD=${1:-build}
RUNS=${2:-3}
SETTLE=${3:-20}
[[ $BUILD == /* ]] || BUILD=$PWD/$BUILD
BIN=${ZAVIK_BIN:-$BUILD/zavik}
CHROMIUM=${CHROMIUM:-/usr/bin/chromium}
for tool in Xvfb python3 node dbus-run-session; do
  command -v "$tool" >/dev/null || { echo "memory.sh: $tool is missing (scripts/install-deps)"; exit 1; }
done
[ -x "$BIN" ] || { echo "memory.sh: no program at $BIN"; exit 1; }
[ -x "$CHROMIUM" ] || { echo "memory.sh: no Chromium at $CHROMIUM"; exit 1; }
ART=$ROOT/tests/e2e/artifacts/memory
mkdir -p "$ART"

WORK=$(mktemp -d -t zavik-memory.XXXXXX)
XVFB_PID=
DEV_PID=
cleanup() {
  [ -n "$DEV_PID" ] && kill "$DEV_PID" 2>/dev/null
  [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$WORK" 2>/dev/null || { sleep 1; rm -rf "$WORK"; }
}
trap cleanup EXIT

(cd devserver && exec node --import tsx src/main.ts --port=0 --seed=1) >"$WORK/dev.out" 2>"$WORK/dev.err" &
DEV_PID=$!
for _ in $(seq 200); do grep -q '^account:' "$WORK/dev.out" 2>/dev/null && break; sleep 0.1; done
grep -q '^account:' "$WORK/dev.out" || { echo "memory.sh: the devserver did not start"; cat "$WORK/dev.err"; exit 1; }
API=$(head -n1 "$WORK/dev.out" | tr -d '\r')
read -r _ EMAIL PASSWORD < <(grep '^account: alice' "$WORK/dev.out")

Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$WORK/display" 2>"$WORK/xvfb.log" &
XVFB_PID=$!
for _ in $(seq 100); do [ -s "$WORK/display" ] && break; sleep 0.05; done
[ -s "$WORK/display" ] || { echo "memory.sh: Xvfb did not start"; exit 1; }
export DISPLAY=:$(head -n1 "$WORK/display")
export NO_AT_BRIDGE=1 GTK_A11Y=none WEBKIT_DISABLE_COMPOSITING_MODE=1 ZAVIK_NO_UPDATE_CHECK=1
export DALVO_API_BASE=$API API EMAIL PASSWORD

# A fresh home signed in as alice: her token pair in the host's token file.
signin() {  # signin HOME
  HOME=$1 python3 - <<'PY'
import json, os, urllib.request
base = os.environ["API"]
req = urllib.request.Request(base + "/auth/login", method="POST",
    data=json.dumps({"email": os.environ["EMAIL"], "password": os.environ["PASSWORD"]}).encode())
req.add_header("Content-Type", "application/json")
with urllib.request.urlopen(req, timeout=20) as r:
    tokens = json.load(r)["data"]["tokens"]
os.makedirs(os.environ["HOME"] + "/.zv", mode=0o700, exist_ok=True)
path = os.environ["HOME"] + "/.zv/tokens.json"
with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
    json.dump({"access_token": tokens["access_token"], "refresh_token": tokens["refresh_token"]}, f)
PY
}

tree_pids() {  # the process and all its descendants
  ps -e -o pid=,ppid= | awk -v root="$1" '{kids[$2]=kids[$2]" "$1} END {
    n=split(root, q, " "); out=""; while (n>0) { p=q[n]; n--; out=out" "p; m=split(kids[p], k, " "); for (i=1;i<=m;i++) q[++n]=k[i] } print out }'
}

# pss_of PID... -> prints "total_kib" and writes "pid kib name" lines to $WORK/procs
pss_of() {
  local total=0 p kib name
  : >"$WORK/procs"
  for p in "$@"; do
    kib=$(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null) || continue
    [ -n "$kib" ] || continue
    name=$(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | cut -c1-90)
    echo "$p $kib $name" >>"$WORK/procs"
    # MEMORY_SMAPS_DIR=DIR keeps each process's mappings for a closer look (which libraries, heap, caches).
    [ -n "${MEMORY_SMAPS_DIR:-}" ] && cp "/proc/$p/smaps" "$MEMORY_SMAPS_DIR/$(basename "${name%% *}").$p.smaps" 2>/dev/null
    total=$((total + kib))
  done
  echo "$total"
}

shot() {  # shot NAME
  if command -v import >/dev/null; then import -window root "$ART/$1.png" 2>/dev/null
  else xwd -root -silent -out "$ART/$1.xwd" 2>/dev/null; fi
}

# The GTK client, on its own session bus (the single-instance claim), SETTLE s after start.
run_gtk() {  # run_gtk INDEX -> PSS KiB
  local home=$WORK/gtk-home-$1
  mkdir -p "$home/run" && chmod 700 "$home/run"
  signin "$home" || { echo fail; return; }
  HOME=$home XDG_RUNTIME_DIR=$home/run XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share \
    XDG_CACHE_HOME=$home/.cache dbus-run-session -- "$BIN" --shell=gtk >"$WORK/gtk.out" 2>"$WORK/gtk.err" &
  local outer=$!
  sleep "$SETTLE"
  local zpid
  zpid=$(pgrep -P "$outer" -f -- "--shell=gtk" | head -n1)
  [ -n "$zpid" ] || zpid=$(pgrep -f -- "$BIN --shell=gtk" | head -n1)
  local total
  # shellcheck disable=SC2046  # the list of process ids
  total=$(pss_of $(tree_pids "$zpid"))
  cp "$WORK/procs" "$WORK/gtk.procs"
  shot gtk
  kill -TERM "$zpid" 2>/dev/null
  for _ in $(seq 100); do kill -0 "$outer" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$outer" 2>/dev/null
  wait "$outer" 2>/dev/null
  echo "$total"
}

# The browser shell host + Chromium app window on it.
run_chromium() {  # run_chromium INDEX -> PSS KiB
  local home=$WORK/chr-home-$1
  mkdir -p "$home"
  signin "$home" || { echo fail; return; }
  HOME=$home DISPLAY= "$BIN" --shell=browser --no-open >"$WORK/host.out" 2>"$WORK/host.err" &
  local hpid=$!
  local url=
  for _ in $(seq 200); do url=$(grep -m1 '^http://' "$WORK/host.out" 2>/dev/null) && break; sleep 0.05; done
  [ -n "$url" ] || { kill "$hpid"; echo fail; return; }
  HOME=$home "$CHROMIUM" --app="$url" --user-data-dir="$home/profile" --no-first-run --no-default-browser-check \
    --disable-background-networking --disable-component-update --disable-sync --disable-gpu --no-sandbox \
    --window-size=1280,800 >"$WORK/chromium.out" 2>&1 &
  local cpid=$!
  sleep "$SETTLE"
  local total
  # shellcheck disable=SC2046  # the list of process ids
  total=$(pss_of $(tree_pids "$cpid") $(tree_pids "$hpid"))
  cp "$WORK/procs" "$WORK/chromium.procs"
  shot chromium
  kill -TERM "$cpid" "$hpid" 2>/dev/null
  for _ in $(seq 100); do kill -0 "$cpid" 2>/dev/null || kill -0 "$hpid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$cpid" "$hpid" 2>/dev/null
  wait "$cpid" "$hpid" 2>/dev/null
  echo "$total"
}

# The browser shell's page in a bare WebKitGTK window (bench/tools/webkit_probe.c) with WebKit's defaults or
# with the GTK shell's memory settings: the settings' own effect, apart from the rest of the host.
run_probe() {  # run_probe INDEX default|tuned -> PSS KiB of the probe's tree (web and network processes)
  local home=$WORK/probe-home-$1-$2
  mkdir -p "$home"
  signin "$home" || { echo fail; return; }
  HOME=$home DISPLAY= "$BIN" --shell=browser --no-open >"$WORK/phost.out" 2>"$WORK/phost.err" &
  local hpid=$! url=
  for _ in $(seq 200); do url=$(grep -m1 '^http://' "$WORK/phost.out" 2>/dev/null) && break; sleep 0.05; done
  [ -n "$url" ] || { kill "$hpid"; echo fail; return; }
  HOME=$home XDG_CACHE_HOME=$home/.cache XDG_DATA_HOME=$home/.local/share "$WORK/webkit_probe" "$url" "$2" \
    >/dev/null 2>&1 &
  local ppid=$!
  sleep "$SETTLE"
  local total
  # shellcheck disable=SC2046  # the list of process ids
  total=$(pss_of $(tree_pids "$ppid"))
  cp "$WORK/procs" "$WORK/probe-$2.procs"
  kill -TERM "$ppid" "$hpid" 2>/dev/null
  wait "$ppid" "$hpid" 2>/dev/null
  echo "$total"
}

# MEMORY_SETTINGS=1: only the settings' effect, defaults and tuned alternating.
if [ -n "${MEMORY_SETTINGS:-}" ]; then
  # shellcheck disable=SC2046  # pkg-config prints several flags
  gcc -O1 -o "$WORK/webkit_probe" bench/tools/webkit_probe.c $(pkg-config --cflags --libs webkit2gtk-4.1 gtk+-3.0) ||
    exit 1
  for i in $(seq "$RUNS"); do
    d=$(run_probe "$i" default)
    t=$(run_probe "$i" tuned)
    echo "run $i: WebKit defaults $((d / 1024)) MB, shell settings $((t / 1024)) MB, $(echo "$t $d" | awk '{printf "%.3f", $1/$2}') x"
  done
  for m in default tuned; do
    echo "  $m (last run; PSS MB per process):"
    sort -k2 -n -r "$WORK/probe-$m.procs" | awk '{kib=$2; $1=""; $2=""; printf "    %7.1f %s\n", kib/1024, $0}'
  done
  echo "  load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
  exit 0
fi

stats() {  # median min max of the numbers on stdin
  sort -n | awk '{a[NR]=$1} END {if (NR==0) {print "- - -"; exit} m=(NR%2)?a[(NR+1)/2]:(a[NR/2]+a[NR/2+1])/2; print m, a[1], a[NR]}'
}

LOAD0=$(cut -d' ' -f1-3 /proc/loadavg)
: >"$WORK/ratios"
for i in $(seq "$RUNS"); do
  g=$(run_gtk "$i")
  # MEMORY_GTK_ONLY=1 measures the GTK client alone (for trying settings); the ratio then means nothing.
  if [ -n "${MEMORY_GTK_ONLY:-}" ]; then echo "run $i: gtk $((g / 1024)) MB" >&2; sort -k2 -n -r "$WORK/gtk.procs" >&2; continue; fi
  c=$(run_chromium "$i")
  echo "run $i: gtk $((g / 1024)) MB, chromium $((c / 1024)) MB" >&2
  [ "$g" = fail ] || [ "$c" = fail ] || [ "$c" -eq 0 ] && continue
  echo "$g $c" | awk '{printf "%d %d %.3f\n", $1, $2, $1/$2}' >>"$WORK/ratios"
done
[ -s "$WORK/ratios" ] || { echo "memory.sh: no run completed"; tail -n 5 "$WORK/gtk.err" "$WORK/host.err"; exit 1; }

echo "Signed-in client showing #general, ${SETTLE} s after start, PSS of the whole process tree, $RUNS runs (median / min / max)"
printf "  %-44s %s MB\n" "zavik --shell=gtk" "$(awk '{printf "%.1f\n", $1/1024}' "$WORK/ratios" | stats | sed 's/ / \/ /g')"
printf "  %-44s %s MB\n" "zavik --shell=browser + chromium --app" "$(awk '{printf "%.1f\n", $2/1024}' "$WORK/ratios" | stats | sed 's/ / \/ /g')"
printf "  %-44s %s   (budget <= 0.5)\n" "ratio gtk / chromium" "$(awk '{print $3}' "$WORK/ratios" | stats | sed 's/ / \/ /g')"
for side in gtk chromium; do
  echo "  where it goes ($side, last run; PSS MB per process):"
  sort -k2 -n -r "$WORK/$side.procs" | awk '{kib=$2; $1=""; $2=""; printf "    %7.1f %s\n", kib/1024, $0}' | head -12
done
echo "  load average before / after: $LOAD0 / $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
echo "  screenshots: $ART/"
awk '{print $3}' "$WORK/ratios" | stats | awk '{exit !($1 <= 0.5)}'
