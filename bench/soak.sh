#!/usr/bin/env bash
# One hour of live traffic (messages, reactions, typing, presence in several channels and DMs, the
# traffic's old messages deleted again so the channels keep their size) while the user switches
# channels and scrolls; every minute the PSS of the whole client tree (browser shell host + Chromium) and
# what the page keeps (DOM nodes, listeners, JS heap, timers, sockets). Budget: the figure at 60 min
# <= 1.1 x the figure at 5 min. The five-minute form runs in CI as scripts/soak-test.
# Usage: bench/soak.sh [BUILD_DIR] [MINUTES]     (default: build 60; ZAVIK_BIN overrides)
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
BUILD=${1:-build}
MIN=${2:-60}
[[ $BUILD == /* ]] || BUILD=$PWD/$BUILD
export ZAVIK_BIN=${ZAVIK_BIN:-$BUILD/zavik} ZAVIK_NO_UPDATE_CHECK=1
[ -x "$ZAVIK_BIN" ] || { echo "soak.sh: no program at $ZAVIK_BIN"; exit 1; }
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
node tests/e2e/soak/soak.mjs --minutes="$MIN" --baseline=$((MIN >= 10 ? 5 : 1))
rc=$?
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg); samples in tests/e2e/artifacts/soak/soak.json"
exit $rc
