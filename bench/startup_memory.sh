#!/usr/bin/env bash
# Start-up time and idle memory of the real program, on a test desktop:
#   scripts/test-desktop.sh bench/startup_memory.sh [build-folder]
#
# Starts <build>/murmo kRuns times, each with a fresh HOME, and prints the
# median time from the process's start to its log line "Murmo iniciado ✓"
# (the line's own timestamp, so polling adds nothing). After the last start
# it waits until the program is idle with its pages loaded and prints the
# resident memory (RSS and PSS from /proc/<pid>/smaps_rollup) of the program,
# its web process(es) and its network process, their total and its ratio to
# the memory goal.
set -uo pipefail

readonly kRuns=5
readonly kGoalMb=350
readonly kStartSeconds=20
readonly kIdleSeconds=20
readonly kSampleSeconds=0.5
readonly kStableSamples=3  # consecutive samples within kStableKb of each other
readonly kStableKb=1024
readonly kStarted="Murmo iniciado ✓"

build=${1:-build}
binary=$(realpath "$build/murmo") || { echo "no program $build/murmo" >&2; exit 1; }
[[ -n ${DISPLAY:-} ]] || { echo "no display: run through scripts/test-desktop.sh" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/murmo-bench.XXXXXX")
murmo_pid=
trap 'stop_murmo; rm -rf "$work"' EXIT

descendants_of() {
  local child
  for child in $(pgrep -P "$1" 2>/dev/null); do
    echo "$child"
    descendants_of "$child"
  done
}

# The program first, then what it started (web and network processes).
measured_pids() {
  echo "$murmo_pid"
  descendants_of "$murmo_pid"
}

# Ends the program by pid and waits for its web processes to follow; what is
# left after that is ended by pid too.
stop_murmo() {
  [[ -n $murmo_pid ]] || return 0
  local -a pids
  mapfile -t pids < <(measured_pids)
  kill -TERM "$murmo_pid" 2>/dev/null
  wait "$murmo_pid" 2>/dev/null
  local pid deadline=$((SECONDS + 5))
  for pid in "${pids[@]}"; do
    while kill -0 "$pid" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.02; done
    kill -KILL "$pid" 2>/dev/null
  done
  murmo_pid=
}

# Starts the program with a fresh profile in $work/run-N; records the start
# time (microseconds since the epoch) in its folder.
start_murmo() {
  local home=$work/run-$1
  mkdir -p "$home/.config" "$home/.local/share" "$home/.cache" "$home/run"
  chmod 700 "$home/run"
  (
    export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share
    export XDG_CACHE_HOME=$home/.cache XDG_RUNTIME_DIR=$home/run
    unset MURMO_LOG MURMO_LOG_STYLE
    printf '%s' "${EPOCHREALTIME/[.,]/}" >"$home/started-us"
    exec "$binary" >"$home/stdout" 2>"$home/stderr"
  ) &
  murmo_pid=$!
}

# Milliseconds from the start of run N to its "Murmo iniciado ✓"; fails when
# the line does not come in time.
startup_ms() {
  local home=$work/run-$1 line="" deadline=$((SECONDS + kStartSeconds))
  until line=$(grep -m1 -F "] $kStarted" "$home/.murmo/ulk.log" 2>/dev/null); do
    if ((SECONDS >= deadline)) || ! kill -0 "$murmo_pid" 2>/dev/null; then
      echo "run $1: no \"$kStarted\"; stderr:" >&2
      cat "$home/stderr" >&2
      return 1
    fi
    sleep 0.01
  done
  # "[2026-01-05T10:00:00.123Z INFO  murmo_lib] Murmo iniciado ✓"
  local stamp=${line:1:24}
  local logged_ms started_us
  logged_ms=$(date -u -d "$stamp" +%s%3N) || return 1
  started_us=$(<"$home/started-us")
  echo $((logged_ms - started_us / 1000))
}

# "<RSS kB> <PSS kB>" of one process.
memory_kb() {
  awk '/^Rss:/ { rss = $2 } /^Pss:/ { pss = $2 } END { print rss + 0, pss + 0 }' \
    "/proc/$1/smaps_rollup" 2>/dev/null || echo "0 0"
}

total_pss_kb() {
  local pid sum=0 pss
  for pid in $(measured_pids); do
    read -r _ pss < <(memory_kb "$pid")
    sum=$((sum + pss))
  done
  echo "$sum"
}

has_web_process() {
  local pid
  for pid in $(descendants_of "$murmo_pid"); do
    [[ $(cat "/proc/$pid/comm" 2>/dev/null) == WebKitWebProces* ]] && return 0
  done
  return 1
}

# Idle: the web process is up and the total PSS has stopped moving.
wait_idle() {
  local deadline=$((SECONDS + kIdleSeconds)) previous=-1 current stable=0
  while ((SECONDS < deadline)); do
    sleep "$kSampleSeconds"
    has_web_process || continue
    current=$(total_pss_kb)
    if ((previous >= 0 && current - previous < kStableKb && previous - current < kStableKb)); then
      ((++stable >= kStableSamples)) && return 0
    else
      stable=0
    fi
    previous=$current
  done
  echo "(memory still changing after ${kIdleSeconds} s)"
}

echo "== startup_memory: $binary, $kRuns starts with a fresh HOME each"
times=()
for ((run = 1; run <= kRuns; ++run)); do
  start_murmo "$run"
  ms=$(startup_ms "$run") || exit 1
  times+=("$ms")
  ((run == kRuns)) || stop_murmo
done
median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((kRuns + 1) / 2))p")
echo "start to \"$kStarted\": ${median} ms median (runs: ${times[*]} ms)"

wait_idle
echo "memory, idle with the pages loaded:"
for pid in $(measured_pids); do
  echo "$pid $(cat "/proc/$pid/comm" 2>/dev/null) $(memory_kb "$pid")"
done | awk -v goal="$kGoalMb" '
  { printf "  %-8s %-18s %8.1f MB RSS %8.1f MB PSS\n", $1, $2, $3 / 1024, $4 / 1024; rss += $3; pss += $4 }
  END {
    printf "  %-8s %-18s %8.1f MB RSS %8.1f MB PSS\n", "", "total", rss / 1024, pss / 1024
    printf "  ratio to the %d MB goal: RSS %.2f, PSS %.2f\n", goal, rss / 1024 / goal, pss / 1024 / goal
  }'
