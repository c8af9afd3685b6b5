#!/usr/bin/env bash
# Start -> usable channel view with and without the start cache (bench/instant_start.mjs), with the load average.
# Usage: bench/instant_start.sh [BUILD_DIR] [RUNS]     (default: build 7; ZAVIK_BIN overrides)
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
BUILD=${1:-build}
[[ $BUILD == /* ]] || BUILD=$PWD/$BUILD
export ZAVIK_BIN=${ZAVIK_BIN:-$BUILD/zavik} ZAVIK_NO_UPDATE_CHECK=1
[ -x "$ZAVIK_BIN" ] || { echo "instant_start.sh: no program at $ZAVIK_BIN"; exit 1; }
LOAD0=$(cut -d' ' -f1-3 /proc/loadavg)
node bench/instant_start.mjs "${2:-7}"
rc=$?
echo "  load average before / after: $LOAD0 / $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
exit $rc
