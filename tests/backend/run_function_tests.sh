#!/usr/bin/env bash
# Type-checks the backend's functions and runs their tests under the
# project's own Deno, offline: nothing is fetched, and Deno's cache lives in
# the folder given (the build folder), never in the home folder.
# Usage: run_function_tests.sh DENO CACHE_DIR
set -euo pipefail
deno=$1
export DENO_DIR=$2
export DENO_NO_UPDATE_CHECK=1 DENO_NO_PROMPT=1 NO_COLOR=1
cd "$(dirname "$0")/../.."

# The browser's profiles.
MURMO_BACKEND_TEST_TMP=$(mktemp -d)
export MURMO_BACKEND_TEST_TMP
trap 'rm -rf "$MURMO_BACKEND_TEST_TMP"' EXIT

config=(--config backend/deno.json --no-remote)
"$deno" check "${config[@]}" --quiet backend/supabase/functions/*/index.ts
"$deno" test "${config[@]}" --quiet --allow-net=127.0.0.1 --allow-run=python3,chromium \
  --allow-env=MURMO_BACKEND_TEST_TMP --allow-write="$MURMO_BACKEND_TEST_TMP" \
  tests/backend/transcribe_test.ts tests/backend/auth_confirmed_test.ts
