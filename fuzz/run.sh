#!/usr/bin/env bash
# Builds every fuzz target with clang/libFuzzer in its own build directory and runs each for a
# bounded time. Everything is built with ASan; the targets' own sources also with UBSan, which
# clang 14 cannot combine with the coroutines of the libraries ("Cannot represent a difference
# across sections"). Usage: fuzz/run.sh <main build dir>
#   FUZZ_SECONDS  time per target (default 60)
#   FUZZ_JOBS     build parallelism (default: nproc)
# Conventions for a target: an executable named fuzz_<name> under fuzz/<subsystem>/, seeds in
# fuzz/<subsystem>/corpus/<name>/. Seeds are copied into a scratch corpus, so the inputs the
# fuzzer finds never land in the source tree; crashes are written to <fuzz build>/crashes/.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
MAIN_BUILD=${1:-build}
case "$MAIN_BUILD" in /*) ;; *) MAIN_BUILD="$ROOT/$MAIN_BUILD" ;; esac
FUZZ_BUILD="${MAIN_BUILD%/}-fuzz"
SECONDS_PER_TARGET=${FUZZ_SECONDS:-60}
JOBS=${FUZZ_JOBS:-$(nproc)}

command -v clang++ >/dev/null || { echo "fuzz: clang++ is needed (package clang)" >&2; exit 1; }

# Reuse the dependency locations the main build found (for example a Boost_DIR given there).
extra=()
if [ -f "$MAIN_BUILD/CMakeCache.txt" ]; then
    boost_dir=$(sed -n 's/^Boost_DIR:[A-Z]*=//p' "$MAIN_BUILD/CMakeCache.txt")
    if [ -n "$boost_dir" ] && [ "$boost_dir" != "Boost_DIR-NOTFOUND" ]; then
        extra+=("-DBoost_DIR=$boost_dir")
    fi
fi

if [ ! -f "$FUZZ_BUILD/build.ninja" ]; then
    cmake -S "$ROOT" -B "$FUZZ_BUILD" -G Ninja \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link,address" \
        -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address" \
        "${extra[@]}"
fi

mapfile -t targets < <(cmake --build "$FUZZ_BUILD" --target help | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\):.*/\1/p' | sort -u)
if [ ${#targets[@]} -eq 0 ]; then
    echo "fuzz: no fuzz_* targets found" >&2
    exit 1
fi
cmake --build "$FUZZ_BUILD" -j "$JOBS" --target "${targets[@]}"

mkdir -p "$FUZZ_BUILD/crashes"
failed=()
for t in "${targets[@]}"; do
    bin=$(find "$FUZZ_BUILD/fuzz" -type f -name "$t" -perm -u+x | head -n 1)
    sub=$(basename "$(dirname "$bin")")
    name=${t#fuzz_}
    work="$FUZZ_BUILD/corpus/$t"
    mkdir -p "$work"
    seeds="$ROOT/fuzz/$sub/corpus/$name"
    [ -d "$seeds" ] && cp -n "$seeds"/* "$work"/ 2>/dev/null || true
    echo "== $t: ${SECONDS_PER_TARGET}s, corpus $work"
    if ! "$bin" -max_total_time="$SECONDS_PER_TARGET" -print_final_stats=1 \
            -artifact_prefix="$FUZZ_BUILD/crashes/$t-" "$work"; then
        failed+=("$t")
    fi
done

if [ ${#failed[@]} -ne 0 ]; then
    echo "fuzz: FAILED: ${failed[*]} (inputs in $FUZZ_BUILD/crashes/)" >&2
    exit 1
fi
echo "fuzz: all ${#targets[@]} targets ran ${SECONDS_PER_TARGET}s without a finding"
