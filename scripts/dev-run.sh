#!/usr/bin/env bash
# `make run`: prepares a development state directory (configuration from
# examples/vellgrid.json and a self-signed console certificate) and starts the node in it.
set -euo pipefail
build=${1:-build}
state=${2:-./state}

if [ "$(id -u)" -ne 0 ]; then
  echo "make run: the node loads an XDP filter and must run as root (try: sudo make run)" >&2
  exit 1
fi

mkdir -p "$state"
chmod 0700 "$state"
if [ ! -f "$state/vellgrid.json" ]; then
  cp examples/vellgrid.json "$state/vellgrid.json"
  echo "make run: created $state/vellgrid.json from examples/vellgrid.json"
fi
if [ ! -f "$state/console.crt" ] || [ ! -f "$state/console.key" ]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 365 \
    -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
    -keyout "$state/console.key" -out "$state/console.crt" 2>/dev/null
  chmod 0600 "$state/console.key"
  echo "make run: created a self-signed development certificate in $state/console.crt"
fi

# Static files (the console's logo) are served from ./web inside the state directory.
mkdir -p "$state/web"
cp -u web/static/* "$state/web/"

port=$(sed -n 's/.*"web_port"[[:space:]]*:[[:space:]]*"\([0-9]*\)".*/\1/p' "$state/vellgrid.json" | head -n 1)
port=${VG_WEB_PORT:-${port:-8443}}
# The console listens on bind_ip only; "localhost" reaches it when that is every address.
host=$(sed -n 's/.*"bind_ip"[[:space:]]*:[[:space:]]*"\([^"]*\)".*/\1/p' "$state/vellgrid.json" | head -n 1)
host=${VG_BIND_IP:-$host}
case "$host" in
  "" | 0.0.0.0 | "::" | "[::]") host=localhost ;;
  \[*) ;;
  *:*) host="[$host]" ;;
esac
echo "make run: console at https://${host}:${port}/ (self-signed certificate)"
echo "make run: the admin token is 'admin_token' in $state/runtime-state.json (mode 0600, root only)"
echo "make run: stop the node with Ctrl-C"
exec "./$build/vellgrid" -config "$state/vellgrid.json" -state-dir "$state"
