#!/usr/bin/env bash
# The pages' tests (web/test/, Node's test runner driving Debian's Chromium),
# run by ctest against the dist/ the build embedded.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/pages-node.sh"
require_pages_node
cd "$root/web"
# Each test file starts its own Chromium: a few at a time.
exec node --test --test-concurrency=4 test/
