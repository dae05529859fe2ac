#!/usr/bin/env bash
# Installs every Debian 12 package needed to build, run and test Vellgrid.
# Safe to run repeatedly: when everything is already present it does nothing.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config git ccache
  clang llvm
  libbpf-dev bpftool linux-libc-dev
  libboost1.81-dev
  libssl-dev openssl
  libcurl4-openssl-dev
  nlohmann-json3-dev
  libsqlite3-dev sqlite3
  libfmt-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  prometheus-cpp-dev libsystemd-dev
  # run
  iproute2 ca-certificates
  # package (make deb) and its checks
  dpkg-dev lintian adduser
  # tests
  tmux curl netcat-openbsd procps iputils-ping
  openssh-client redis-tools mariadb-client postgresql-client dnsutils nmap nginx-light
  nftables wrk
  python3-prometheus-client util-linux
  # browser tests: playwright-core (npm, pinned in tests/browser) drives Debian's Chromium
  chromium fonts-dejavu-core
  # benchmarks (bench/hardening)
  python3
)
# Node.js for the browser tests: an installed node and npm (18 or later) will do; Debian's
# otherwise.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  PACKAGES+=(nodejs npm)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: these packages are missing and installing them needs root: ${missing[*]}" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"
