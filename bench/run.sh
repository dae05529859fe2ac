#!/usr/bin/env bash
# `make bench`: runs every benchmark runner once with its default sizes. Each prints its own
# figures and its ratio against the reference measured in the same run; see bench/README.md.
# Needs root (kernel programs, namespaces). Never part of the test command.
set -uo pipefail
build=${1:-build}
failed=0

run() {
  local name=$1; shift
  if [ ! -x "$1" ]; then
    echo "== $name: $1 not built, skipped"
    return
  fi
  echo "== $name"
  "$@" || { echo "== $name FAILED"; failed=1; }
}

run "fingerprint" "$build/bench/fingerprint/fingerprint_bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
run "store writer" "$build/bench/store/bench_store_writer"
run "detection pipeline" "$build/bench/detect/detect_bench"
run "kernel program cost" "$build/bench/kernel/bench_kernel_prog" 9
run "kernel flood vs nftables" "$build/bench/kernel/bench_kernel_flood" 7 2000000
run "traps vs nginx" "$build/bench/traps/trap_bench" "$build/tests/e2e/traps/trapd"
run "hardening (UDP reflection, slow TLS clients)" "$(dirname "$0")/hardening/run.sh" "$build/vellgrid"
run "mesh broadcast fan-out" "$build/bench/mesh/mesh_broadcast_bench"
run "mesh signal verification" "$build/bench/mesh/mesh_verify_bench"
run "mesh heartbeat cost" "$build/bench/mesh/mesh_heartbeat_bench"
run "mesh ban propagation" "$build/bench/mesh/mesh_propagation_bench"
run "mesh forged-signal memory" "$build/bench/mesh/mesh_forged_memory_bench"
for b in "$build"/bench/console/*_bench; do
  [ -x "$b" ] && run "console $(basename "$b")" "$b"
done
exit $failed
