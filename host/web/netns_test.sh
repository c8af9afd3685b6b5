#!/usr/bin/env bash
# Runs a test program inside network namespaces of its own, so that nothing it sends can leave
# the machine, whatever the program does.
#   netns_test.sh loopback PROGRAM [ARGS...]  only loopback is up
#   netns_test.sh peer PROGRAM [ARGS...]      also a peer host 203.0.113.1 (documentation range)
#                                             in a second namespace behind a veth pair; this side
#                                             is 203.0.113.2, ZV_PEER_NETNS names the peer's namespace
# The program also gets its own /etc/hosts (names the tests resolve). Exit status 77: skipped.
set -euo pipefail

mode=${1:-}
shift || true
skip() {
  echo "SKIP: $*"
  exit 77
}
case "$mode" in loopback | peer) ;; *) echo "usage: $0 loopback|peer PROGRAM [ARGS...]" >&2; exit 2 ;; esac
[ $# -gt 0 ] || { echo "usage: $0 loopback|peer PROGRAM [ARGS...]" >&2; exit 2; }

if [ "${ZV_NETNS_INNER:-}" != 1 ]; then
  [ "$(id -u)" = 0 ] || skip "network namespaces need root (unshare -n); run the suite as root, as CI does"
  for tool in unshare ip nsenter setpriv mount; do
    command -v "$tool" >/dev/null || skip "$tool not found"
  done
  unshare -n -m true 2>/dev/null || skip "this machine does not allow new network namespaces (unshare -n -m failed)"
  # New network and mount namespaces: they vanish with this process, whatever way it ends.
  exec env ZV_NETNS_INNER=1 unshare -n -m --propagation private "$0" "$mode" "$@"
fi

holder=""
hosts=""
cleanup() {
  if [ -n "$holder" ]; then kill "$holder" 2>/dev/null || true; fi
  if [ -n "$hosts" ]; then rm -f "$hosts"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ip link set lo up
hosts=$(mktemp)
cat >"$hosts" <<'HOSTS'
127.0.0.1 localhost loopback-name.test
::1 localhost ip6-localhost
203.0.113.1 peer.test mixed.test
10.0.0.1 mixed.test
100.64.1.1 shared.test
2002:a01:203::1 six-to-four.test
HOSTS
chmod 644 "$hosts"
mount --bind "$hosts" /etc/hosts

if [ "$mode" = peer ]; then
  # The peer's namespace is held by a sleeper that dies with this shell (even on SIGKILL);
  # the veth pair goes with the namespaces.
  setpriv --pdeathsig KILL -- unshare -n sleep 3600 &
  holder=$!
  for _ in $(seq 100); do
    [ "$(readlink /proc/$holder/ns/net 2>/dev/null)" != "$(readlink /proc/self/ns/net)" ] && break
    sleep 0.02
  done
  [ "$(readlink /proc/$holder/ns/net 2>/dev/null)" != "$(readlink /proc/self/ns/net)" ] || skip "peer namespace did not start"
  ip link add zvweb0 type veth peer name zvweb1 netns "$holder" 2>/dev/null || skip "veth pairs are not available here"
  ip addr add 203.0.113.2/24 dev zvweb0
  ip link set zvweb0 up
  nsenter -t "$holder" -n sh -c 'ip link set lo up && ip addr add 203.0.113.1/24 dev zvweb1 && ip link set zvweb1 up'
  export ZV_PEER_NETNS=/proc/$holder/ns/net
fi

export ZV_NETNS_ISOLATED=1
status=0
"$@" || status=$?
exit $status
