#!/usr/bin/env bash
# Start-up of the GTK shell under Xvfb, beside a bare GTK + WebKitGTK program that does only what
# any such shell must do (zv-webkit-baseline: the toolkit's floor), in the same run:
#   start -> first call   process start to the page's first call to the host (the real UI calls
#                         window.Show when it mounts, i.e. when the splash appears)
#   RSS before page       the host's resident memory when the page load starts
#   RSS at first call     the host's resident memory at that first call
#   private dirty         memory the host itself has written (heap, stacks, relocated library data;
#                         smaps Private_Dirty) when the page load starts: RSS minus the clean pages
#                         of the libraries, which the page's web process maps as well
# Budgets: start to splash <= 400 ms; host RSS <= 30 MB before the page loads.
# Usage: bench/startup.sh [BUILD_DIR] [RUNS]     (default: build 10)
set -uo pipefail
export ZAVIK_NO_UPDATE_CHECK=1  # benchmarks never reach the release service
cd "$(dirname "$0")/.."
BUILD=${1:-build}
RUNS=${2:-10}
[[ $BUILD == /* ]] || BUILD=$PWD/$BUILD
for b in zavik zv-webkit-baseline; do
  [ -x "$BUILD/$b" ] || { echo "startup.sh: build $BUILD/$b first"; exit 1; }
done
WORK=$(mktemp -d -t zavik-startup.XXXXXX)
XVFB_PID=
trap '[ -n "$XVFB_PID" ] && kill $XVFB_PID 2>/dev/null; rm -rf "$WORK"' EXIT
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$WORK/display" 2>/dev/null &
XVFB_PID=$!
for _ in $(seq 100); do [ -s "$WORK/display" ] && break; sleep 0.05; done
export DISPLAY=:$(head -n1 "$WORK/display")
export HOME=$WORK XDG_DATA_HOME=$WORK/data XDG_CACHE_HOME=$WORK/cache XDG_CONFIG_HOME=$WORK/config
export NO_AT_BRIDGE=1 ZAVIK_STARTUP_TRACE=1 WEBKIT_DISABLE_COMPOSITING_MODE=1  # software GL under Xvfb
# One session bus for the whole run, as a desktop session has: without it the first D-Bus user (zavik's
# single-instance claim; the bare program has none) autolaunches a bus through X11, and WebKit then waits
# for the accessibility bus to be activated on it, a cost no user with a session pays at every start.
BUS_PID=
if command -v dbus-daemon >/dev/null; then
  read -r DBUS_SESSION_BUS_ADDRESS BUS_PID < <(dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1 |
    tr '\n' ' ')
  export DBUS_SESSION_BUS_ADDRESS
  trap '[ -n "$XVFB_PID" ] && kill $XVFB_PID 2>/dev/null; [ -n "$BUS_PID" ] && kill $BUS_PID 2>/dev/null; rm -rf "$WORK"' EXIT
else
  unset DBUS_SESSION_BUS_ADDRESS
fi
# Nothing listens here: the page shows its sign-in view without outside requests.
export DALVO_API_BASE=http://127.0.0.1:9/api/v1

# one NAME COMMAND... -> "ms rss_before_kib rss_first_kib private_before_kib ms_to_page_load" or "fail"
one() {
  local err=$WORK/err t0 pid
  t0=$(date +%s%N)
  "${@:2}" 2>"$err" >/dev/null &
  pid=$!
  # Up to a minute: a loaded machine stretches every start.
  for _ in $(seq 3000); do grep -q "first-call realtime_ns" "$err" && break; kill -0 $pid 2>/dev/null || break; sleep 0.02; done
  kill -TERM $pid 2>/dev/null
  for _ in $(seq 100); do kill -0 $pid 2>/dev/null || break; sleep 0.05; done
  kill -KILL $pid 2>/dev/null
  wait $pid 2>/dev/null
  local first before
  first=$(sed -n 's/.*first-call realtime_ns=\([0-9]*\) rss_kib=\([0-9]*\).*/\1 \2/p' "$err")
  before=$(sed -n 's/.*page-load-start realtime_ns=\([0-9]*\) rss_kib=\([0-9]*\) private_kib=\([0-9]*\).*/\1 \2 \3/p' "$err")
  [ -n "$first" ] && [ -n "$before" ] || { echo fail; return; }
  set -- $first $before
  echo "$(( ($1 - t0) / 1000000 )) $4 $2 $5 $(( ($3 - t0) / 1000000 ))"
}

stats() {  # prints median min max of the numbers on stdin
  sort -n | awk '{a[NR]=$1} END {if (NR==0) {print "- - -"; exit} m=(NR%2)?a[(NR+1)/2]:(a[NR/2]+a[NR/2+1])/2; print m, a[1], a[NR]}'
}

LOAD0=$(cut -d' ' -f1-3 /proc/loadavg)
base=("$BUILD/zv-webkit-baseline")
zavik=("$BUILD/zavik" --shell=gtk)
one warmup "${base[@]}" >/dev/null  # first starts fill the page cache
one warmup "${zavik[@]}" >/dev/null
: >"$WORK/baseline.txt"
: >"$WORK/zavik.txt"
# Alternating, so that a change in the machine's load falls on both programs alike.
for i in $(seq "$RUNS"); do
  one baseline "${base[@]}" >>"$WORK/baseline.txt"
  one zavik "${zavik[@]}" >>"$WORK/zavik.txt"
done

printf "GTK start-up over %s runs (median / min / max)           zv-webkit-baseline          zavik --shell=gtk        budget\n" "$RUNS"
row() {  # row LABEL COLUMN DIVISOR UNIT BUDGET
  local b z
  b=$(grep -v fail "$WORK/baseline.txt" | awk -v c="$2" -v d="$3" '{printf "%.1f\n", $c/d}' | stats)
  z=$(grep -v fail "$WORK/zavik.txt" | awk -v c="$2" -v d="$3" '{printf "%.1f\n", $c/d}' | stats)
  printf "  %-48s %-27s %-24s %s\n" "$1" "$(echo $b | awk -v u="$4" '{print $1" / "$2" / "$3" "u}')" \
    "$(echo $z | awk -v u="$4" '{print $1" / "$2" / "$3" "u}')" "$5"
}
row "start -> page's first call (splash shown)" 1 1 ms "<= 400 ms"
row "  of which start -> page load starts (host)" 5 1 ms ""
row "host RSS when the page load starts" 2 1024 MB "<= 30 MB"
row "host RSS at the first call" 3 1024 MB ""
row "host private dirty memory when the page load starts" 4 1024 MB ""
ratio() {  # ratio COLUMN -> zavik median / baseline median
  local b z
  b=$(grep -v fail "$WORK/baseline.txt" | awk -v c="$1" '{print $c}' | stats | cut -d' ' -f1)
  z=$(grep -v fail "$WORK/zavik.txt" | awk -v c="$1" '{print $c}' | stats | cut -d' ' -f1)
  echo "$z $b" | awk '$2 > 0 {printf "%.2f x", $1/$2; next} {print "-"}'
}
echo "  ratios (medians): start -> first call $(ratio 1) (budget <= 1.1 x), start -> page load $(ratio 5)," \
  "private dirty $(ratio 4) (budget <= 1.1 x)"
echo "  load average before / after: $LOAD0 / $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
fails=$(grep -c fail "$WORK/baseline.txt" "$WORK/zavik.txt" | awk -F: '{s+=$2} END {print s}')
[ "$fails" -gt 0 ] && echo "  ($fails run(s) never reached the first call)"
exit 0
