#!/usr/bin/env bash
# Builds the pages into dist/, which the C++ build embeds: the main page with
# Vite, and web/public/ (logo, overlay page) copied as it is.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/pages-node.sh"
require_pages_node
cd "$root/web"
# The locked packages, again whenever the lock file changed since.
if [[ ! -d node_modules || package-lock.json -nt node_modules ]]; then
  npm ci --no-audit --no-fund --loglevel=error
  touch node_modules
fi
npx --no-install vite build --logLevel warn
