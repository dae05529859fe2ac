#!/usr/bin/env bash
# Installs the pinned playwright-core into <deps dir> with `npm ci` (no browser download: the
# tests drive Debian's /usr/bin/chromium). Skips the install when that version is present.
set -euo pipefail
src=$(cd "$(dirname "$0")" && pwd)
deps=$1
want=$(node -p "require('$src/package.json').dependencies['playwright-core']")
have=$(node -p "try { require('$deps/node_modules/playwright-core/package.json').version } catch { '' }" 2>/dev/null || true)
if [ "$have" = "$want" ] && cmp -s "$src/package-lock.json" "$deps/package-lock.json"; then
  echo "playwright-core $want already installed in $deps"
  exit 0
fi
mkdir -p "$deps"
cp "$src/package.json" "$src/package-lock.json" "$deps/"
cd "$deps"
npm ci --no-audit --no-fund --ignore-scripts
echo "playwright-core $want installed in $deps"
