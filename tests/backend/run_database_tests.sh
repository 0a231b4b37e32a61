#!/usr/bin/env bash
# Applies the backend's migrations, in file-name order, on a throw-away
# PostgreSQL 15 over the platform stand-in, then runs database_test.sql.
# Quiet on success; on failure prints what psql and the server said.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)

if [[ ${1:-} != --inside ]]; then
  log=$(mktemp)
  trap 'rm -f "$log"' EXIT
  # -t: the cluster lives in a temporary folder even as root, so runs never
  # meet in /etc/postgresql. The database speaks UTF-8 like the platform's.
  if ! pg_virtualenv -t -v 15 -i "--encoding=UTF8 --locale=C.UTF-8" "$0" --inside >"$log" 2>&1; then
    cat "$log"
    exit 1
  fi
  exit 0
fi

run_sql() { psql -X -q -v ON_ERROR_STOP=1 -o /dev/null "$@"; }
run_sql -f "$root/tests/backend/platform_stub.sql"
for migration in "$root"/backend/supabase/migrations/*.sql; do
  run_sql -1 -f "$migration"
done
run_sql -f "$root/tests/backend/database_test.sql"
