#!/usr/bin/env bash
# `make demo-mesh`: federation on one machine. Makes a throw-away CA and three node
# certificates, starts three nodes (A, B, C) in network namespaces on one bridge with the mesh
# on and A authoritative for B and C, touches a trap on A from a fourth namespace, and prints
# the ban arriving in B's and C's kernel ban maps with the delay in ms. At the end, or on
# Ctrl-C, it stops the nodes and removes every namespace and file it made.
#
# Addresses are documentation ranges (not allowlisted, so the ban shows): nodes 198.51.100.1-3,
# the attacker 192.0.2.66. Nothing leaves the namespaces.
set -euo pipefail
build=${1:-build}
bin="$(cd "$(dirname "$0")/.." && pwd)/$build/vellgrid"

if [ "$(id -u)" -ne 0 ]; then
  echo "demo-mesh: namespaces and the XDP filter need root (try: sudo make demo-mesh)" >&2
  exit 1
fi
[ -x "$bin" ] || { echo "demo-mesh: $bin is not built (make node)" >&2; exit 1; }
for tool in ip openssl curl bpftool ping; do
  command -v "$tool" >/dev/null || { echo "demo-mesh: $tool is missing (make deps)" >&2; exit 1; }
done

tag="vgdemo-$$"
work=$(mktemp -d "/tmp/$tag.XXXXXX")
names=(A B C)
addrs=(198.51.100.1 198.51.100.2 198.51.100.3)
attacker=192.0.2.66
trap_port=8080
pids=()

say() { printf '[demo] %s\n' "$*"; }
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

cleanup() {
  trap - EXIT INT TERM
  say "stopping the nodes and removing namespaces and files"
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  for ns in hub a b c att; do ip netns del "$tag-$ns" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- network: a bridge in a hub namespace, one veth per node and one for the attacker
ip netns add "$tag-hub"
ip -n "$tag-hub" link add br0 type bridge
ip -n "$tag-hub" link set br0 up
join() {  # namespace, hub-side name, address/prefix
  ip netns add "$1"
  ip -n "$1" link set lo up
  ip -n "$tag-hub" link add "$2" type veth peer name vg0 netns "$1"
  ip -n "$tag-hub" link set "$2" master br0 up
  ip -n "$1" addr add "$3" dev vg0
  ip -n "$1" link set vg0 up
}
for i in 0 1 2; do
  ns="$tag-$(echo "${names[$i]}" | tr A-Z a-z)"
  join "$ns" "p$i" "${addrs[$i]}/24"
  ip -n "$ns" route add 192.0.2.0/24 dev vg0
done
join "$tag-att" pa 198.51.100.10/24
ip -n "$tag-att" addr add "$attacker/24" dev vg0
say "namespaces $tag-{hub,a,b,c,att} on one bridge"

# --- a test CA and one certificate per node (the commands of docs/configuration.md)
(
  cd "$work"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
    -keyout ca.key -out ca.pem -subj /CN=vellgrid-demo-ca 2>/dev/null
  for i in 0 1 2; do
    n="node-${names[$i]}"
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
      -keyout "$n.key" -out "$n.csr" -subj "/CN=$n" 2>/dev/null
    printf 'subjectAltName=IP:%s\nextendedKeyUsage=serverAuth,clientAuth\n' "${addrs[$i]}" > "$n.ext"
    openssl x509 -req -days 1 -in "$n.csr" -CA ca.pem -CAkey ca.key -CAcreateserial \
      -out "$n.pem" -extfile "$n.ext" 2>/dev/null
    chmod 0600 "$n.key"
  done
)
say "test CA and node certificates in $work"

# --- one state directory and configuration per node
peers_json() {  # the two other nodes
  local out="" j
  for j in 0 1 2; do [ "$j" = "$1" ] && continue; out="$out${out:+,}\"${addrs[$j]}:9000\""; done
  echo "[$out]"
}
for i in 0 1 2; do
  n="${names[$i]}"; d="$work/$n"
  mkdir -m 0700 "$d"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=localhost \
    -keyout "$d/console.key" -out "$d/console.crt" 2>/dev/null
  auth='[]'
  [ "$i" != 0 ] && auth="[\"${addrs[0]}:9000\"]"
  cat > "$d/vellgrid.json" <<JSON
{
  "node_name": "demo-$n",
  "bind_ip": "${addrs[$i]}",
  "start_mode": "ENFORCE",
  "mesh_port": "9000",
  "interfaces": ["vg0"],
  "traps": { "$trap_port": { "enabled": true } },
  "security": { "cert_file": "console.crt", "key_file": "console.key", "trap_ban_hits": 1 },
  "trusted_mesh_network_enabled": true,
  "mesh": {
    "peers": $(peers_json "$i"),
    "authoritative_peers": $auth,
    "tls": { "cert_file": "$work/node-$n.pem", "key_file": "$work/node-$n.key",
             "peer_ca_file": "$work/ca.pem", "client_ca_file": "$work/ca.pem" }
  }
}
JSON
done

# --- start the nodes
for i in 0 1 2; do
  n="${names[$i]}"; ns="$tag-$(echo "$n" | tr A-Z a-z)"
  ip netns exec "$ns" "$bin" -config "$work/$n/vellgrid.json" -state-dir "$work/$n" > "$work/$n.log" 2>&1 &
  pids+=($!)
done
for i in 0 1 2; do
  n="${names[$i]}"
  for _ in $(seq 600); do grep -q "Admin token available" "$work/$n.log" && break; sleep 0.1; done
  grep -q "Admin token available" "$work/$n.log" || { say "node $n did not start:"; tail -20 "$work/$n.log"; exit 1; }
  say "node $n up at ${addrs[$i]} (mesh :9000, console :8443)$([ "$i" != 0 ] && echo ", A authoritative")"
done

# A broadcasts to the peers that have heartbeat it (their first heartbeat is 10 s after start).
active_on_a() {
  ip netns exec "$tag-att" curl -s -m 5 --cacert "$work/ca.pem" --cert "$work/node-C.pem" --key "$work/node-C.key" \
    -H 'Content-Type: application/json' -d '{"addr":""}' "https://${addrs[0]}:9000/mesh/heartbeat" || true
}
say "waiting for B and C to heartbeat A (first heartbeat 10 s after start)..."
for _ in $(seq 300); do
  a=$(active_on_a)
  [[ "$a" == *"${addrs[1]}:9000"* && "$a" == *"${addrs[2]}:9000"* ]] && break
  sleep 0.2
done
[[ "$a" == *"${addrs[1]}:9000"* && "$a" == *"${addrs[2]}:9000"* ]] || { say "the mesh did not form"; exit 1; }
say "mesh formed: A lists B and C as active peers"

# The ban map of the filter attached in a node's namespace (every node has its own).
ban_map_id() {
  local prog id
  prog=$(ip -n "$1" -d link show dev vg0 | sed -n 's/.*prog\/xdp id \([0-9]*\).*/\1/p' | head -n 1)
  [ -n "$prog" ] || return 0
  for id in $(bpftool prog show id "$prog" | sed -n 's/.*map_ids \([0-9,]*\).*/\1/p' | tr , ' '); do
    case "$(bpftool map show id "$id")" in *" name ban_map "*) echo "$id"; return 0 ;; esac
  done
}
map_a=$(ban_map_id "$tag-a"); map_b=$(ban_map_id "$tag-b"); map_c=$(ban_map_id "$tag-c")
[ -n "$map_a" ] && [ -n "$map_b" ] && [ -n "$map_c" ] || { say "no filter attached on every node"; exit 1; }
key=$(echo "$attacker" | tr . ' ')
in_map() { bpftool map lookup id "$1" key $key >/dev/null 2>&1; }

# Touch the trap and watch the three maps through libbpf (1 ms polls), printing each arrival
# as it happens. The clock starts before the attacker's curl is launched.
say "attacker $attacker touches A's trap on :$trap_port"
if ! python3 - "$attacker" "$map_a" "$map_b" "$map_c" ip netns exec "$tag-att" \
    curl -s -m 3 --interface "$attacker" "http://${addrs[0]}:$trap_port/" <<'PY'
import ctypes, ctypes.util, socket, subprocess, sys, time
ip, ids, touch = sys.argv[1], sys.argv[2:5], sys.argv[5:]
bpf = ctypes.CDLL(ctypes.util.find_library("bpf") or "libbpf.so.1", use_errno=True)
fds = {n: bpf.bpf_map_get_fd_by_id(int(i)) for n, i in zip("ABC", ids)}
if min(fds.values()) < 0:
    sys.exit("cannot open the ban maps")
key = ctypes.c_uint32(int.from_bytes(socket.inet_aton(ip), "little"))
val = ctypes.c_uint8()
t0 = time.monotonic_ns()
curl = subprocess.Popen(touch, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
seen = {}
while len(seen) < 3 and time.monotonic_ns() - t0 < 10_000_000_000:
    for n, fd in fds.items():
        if n not in seen and bpf.bpf_map_lookup_elem(fd, ctypes.byref(key), ctypes.byref(val)) == 0:
            seen[n] = (time.monotonic_ns() - t0) / 1e6
            what = f"A banned {ip} itself" if n == "A" else f"the ban arrived in {n}'s kernel ban map"
            print(f"[demo] +{seen[n]:.1f} ms  {what}", flush=True)
    time.sleep(0.001)
curl.wait()
sys.exit(0 if "B" in seen and "C" in seen else 1)
PY
then
  say "the ban did not reach every peer within 10 s; last log lines:"
  for n in A B C; do echo "--- $n"; tail -5 "$work/$n.log"; done
  exit 1
fi
say "(times from the trap touch, the start of the attacker's curl included)"
grep -h "remote ban applied ip=$attacker" "$work/B.log" "$work/C.log" | sed 's/^/[demo] log: /'
if ip netns exec "$tag-att" ping -c 1 -W 1 -I "$attacker" "${addrs[1]}" >/dev/null 2>&1; then
  say "unexpected: B still answers $attacker"
else
  say "B now drops every packet from $attacker"
fi
say "done"
