#!/usr/bin/env bash
# Runs one browser test file: makes the node's and the client's network namespaces with two veth
# pairs between them, then runs the test under node's test runner inside the client namespace,
# so Chromium and every client socket it opens reach the node only over the veths.
#   run.sh <build dir> <test file in this folder, or a script path> [args...]
# A *.test.mjs file runs under node's test runner; any other script (a benchmark) runs plainly.
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: the browser tests need root for network namespaces and the XDP filter"
  exit 77
fi
src=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
script=$2
shift 2
[ -f "$script" ] || script=$src/$script
script=$(cd "$(dirname "$script")" && pwd)/$(basename "$script")
[ -x /usr/bin/chromium ] || { echo "missing /usr/bin/chromium (scripts/install-deps.sh installs it)" >&2; exit 1; }

id=$$
node_ns=vgbn-$id
client_ns=vgbc-$id
node_if=vgb$id
spare_if=vgx$id
cleanup() {
  for ns in "$node_ns" "$client_ns"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
  done
}
trap cleanup EXIT

ip netns add "$node_ns"
ip netns add "$client_ns"
ip -n "$node_ns" link set lo up
ip -n "$client_ns" link set lo up
# Operator and attackers (TEST-NET-2) on the filtered link.
ip -n "$node_ns" link add "$node_if" type veth peer name op0 netns "$client_ns"
ip -n "$node_ns" addr add 198.51.100.1/24 dev "$node_if"
ip -n "$node_ns" link set "$node_if" up
for i in $(seq 10 19); do ip -n "$client_ns" addr add "198.51.100.$i/24" dev op0; done
ip -n "$client_ns" link set op0 up
# A spare link (TEST-NET-3) that starts without the filter, for the interface toggle.
ip -n "$node_ns" link add "$spare_if" type veth peer name spare0 netns "$client_ns"
ip -n "$node_ns" addr add 203.0.113.1/24 dev "$spare_if"
ip -n "$node_ns" link set "$spare_if" up
ip -n "$client_ns" addr add 203.0.113.2/24 dev spare0
ip -n "$client_ns" link set spare0 up

export VG_BROWSER_NODE_NS=$node_ns VG_BROWSER_NODE_IF=$node_if VG_BROWSER_SPARE_IF=$spare_if
export VG_BROWSER_BINARY=$build/vellgrid VG_BROWSER_DEPS=$build/tests/browser/deps
export VG_BROWSER_ARTIFACTS=$build/tests/browser/screenshots VG_BROWSER_WEB_STATIC=$src/../../web/static
case $script in
  *.test.mjs) ip netns exec "$client_ns" node --test --test-concurrency=1 "$script" "$@" ;;
  *) ip netns exec "$client_ns" node "$script" "$@" ;;
esac
