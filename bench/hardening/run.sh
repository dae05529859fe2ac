#!/usr/bin/env bash
# Hostile-network figures for one built node binary, in two network namespaces of its own:
#  1. UDP reflection: bytes out / bytes in on the wire (IPv4 + UDP headers counted) for a burst
#     of 200 one-byte datagrams from one source to the DNS trap (port 53, 1,400-byte banner),
#     in TEST and in ENFORCE (a fresh source for each).
#  2. Memory under slow clients: the node's resident memory idle, then after each of two rounds
#     of 1,000 TLS clients that announce a 60,000-byte body and send one byte every 2 s until
#     the console cuts them off at its read deadline.
# Usage: bench/hardening/run.sh <vellgrid binary> [clients per round, default 1000]
# Needs root, ip, openssl, curl and python3. Traffic stays inside the two namespaces.
set -euo pipefail
bin=$(readlink -f "${1:?usage: run.sh <vellgrid binary> [clients]}")
clients=${2:-1000}
here=$(cd "$(dirname "$0")" && pwd)
id=$$
node=vgbh-n-$id
att=vgbh-a-$id
nif=vgbh$id
dir=$(mktemp -d /tmp/vg-bench-hardening-XXXXXX)
token=bench-hardening-$id
pid=

cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  for ns in "$node" "$att"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
  done
  rm -rf "$dir"
}
trap cleanup EXIT

ip netns add "$node"
ip netns add "$att"
ip -n "$node" link set lo up
ip -n "$att" link set lo up
ip -n "$node" link add "$nif" type veth peer name peer0 netns "$att"
ip -n "$node" addr add 198.51.100.1/24 dev "$nif"
ip -n "$node" link set "$nif" up
ip -n "$node" route add 203.0.113.0/24 dev "$nif"
ip -n "$att" addr add 198.51.100.2/24 dev peer0
ip -n "$att" addr add 203.0.113.7/32 dev peer0
ip -n "$att" addr add 203.0.113.8/32 dev peer0
ip -n "$att" link set peer0 up

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=bench \
  -keyout "$dir/console.key" -out "$dir/console.crt" >/dev/null 2>&1
banner=$(head -c 1400 /dev/zero | tr '\0' 'B')
cat >"$dir/vellgrid.json" <<JSON
{"bind_ip":"0.0.0.0","admin_token":"$token",
 "security":{"cert_file":"console.crt","key_file":"console.key"},
 "traps":{"53":{"enabled":true,"proto":"udp","banner":"$banner"}}}
JSON

ip netns exec "$node" "$bin" -config "$dir/vellgrid.json" -state-dir "$dir" >/dev/null 2>"$dir/node.log" &
pid=$!
for _ in $(seq 1 300); do
  grep -q "Admin token available" "$dir/node.log" && break
  sleep 0.1
done
grep -q "Admin token available" "$dir/node.log" || { echo "node did not start"; cat "$dir/node.log"; exit 1; }
api() { ip netns exec "$node" curl -sk -H "X-Vellgrid-Token: $token" "https://127.0.0.1:8443$1" "${@:2}"; }
rss() { awk '/VmRSS/ {printf "%.1f", $2/1024}' "/proc/$pid/status"; }

echo "binary: $bin"
echo "== UDP reflection, 200 one-byte datagrams from one source to :53, 1400-byte banner"
for mode in TEST ENFORCE; do
  src=203.0.113.7
  if [ "$mode" = ENFORCE ]; then
    src=203.0.113.8
    api /api/mode -X POST -H 'Content-Type: application/json' -d '{"mode":"ENFORCE"}' >/dev/null
  fi
  ip netns exec "$att" python3 "$here/udp_burst.py" "$src" 198.51.100.1 53 200 "$mode"
done

echo "== memory under slow TLS clients ($clients per round)"
sleep 3
echo "idle: $(rss) MB"
for round in 1 2; do
  ip netns exec "$att" bash -c "ulimit -n 65536 2>/dev/null; python3 '$here/slow_tls.py' 198.51.100.1 8443 $clients" |
    sed "s/^/round $round: /"
  sleep 3
  echo "round $round: after, connections closed: $(rss) MB"
done
