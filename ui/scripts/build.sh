#!/usr/bin/env bash
# Installs the pinned node packages when they are missing or older than the lock file, then
# builds the page into ui/dist.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund
fi
npm run build
