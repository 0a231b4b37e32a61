#!/usr/bin/env bash
# Start-up time and idle memory of the real program, on a test desktop:
#   scripts/test-desktop.sh bench/startup_memory.sh [build-folder]
#
# Starts <build>/murmo kRuns times, each with a fresh HOME, and prints the
# median time from the process's start to its log line "Murmo iniciado ✓"
# (the line's own timestamp, so polling adds nothing). After the last start
# it waits until the microphone is pre-warmed (when there is a sound server)
# and the program is idle with its pages loaded, and prints the resident
# memory (RSS and PSS from /proc/<pid>/smaps_rollup) of the program, its web
# process(es) and its network process, their total and its ratio to the
# memory goal; then, per process, what holds it: the memory of its own
# (heap, anonymous mappings, stacks) against the mapped files (libraries,
# fonts, shared memory), and the largest mappings by RSS.
set -uo pipefail

readonly kRuns=5
readonly kGoalMb=300
readonly kStartSeconds=20
readonly kStarted="Murmo iniciado ✓"
readonly kPrewarmed="Microfone pré-aquecido ✓"
readonly kShownMappings=5

build=${1:-build}
binary=$(realpath "$build/murmo") || { echo "no program $build/murmo" >&2; exit 1; }
[[ -n ${DISPLAY:-} ]] || { echo "no display: run through scripts/test-desktop.sh" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/murmo-bench.XXXXXX")
# shellcheck source=bench/murmo_run.sh
source "$(dirname "$0")/murmo_run.sh"
trap 'stop_murmo; rm -rf "$work"' EXIT

# Milliseconds from the start of run N to its "Murmo iniciado ✓"; fails when
# the line does not come in time.
startup_ms() {
  local line
  line=$(wait_for_log_line "$1" "] $kStarted" "$kStartSeconds") || return 1
  # "[2026-01-05T10:00:00.123Z INFO  murmo_lib] Murmo iniciado ✓"
  local stamp=${line:1:24}
  local logged_ms started_us
  logged_ms=$(date -u -d "$stamp" +%s%3N) || return 1
  started_us=$(<"$work/run-$1/started-us")
  echo $((logged_ms - started_us / 1000))
}

# One process's RSS split into its own memory (heap, anonymous mappings,
# stacks) and mapped files (libraries with their relocated data, fonts, shared
# memory), and its largest mappings, a file by its base name.
where_it_lies() {
  awk -v pid="$1" -v comm="$(cat "/proc/$1/comm" 2>/dev/null)" -v shown="$kShownMappings" '
    /^[0-9a-f]+-[0-9a-f]+ / {
      name = NF >= 6 ? $6 : "[anonymous]"
      for (i = 7; i <= NF; ++i) name = name " " $i
      sub(/.*\//, "", name)
      own = name ~ /^\[/
      next
    }
    /^Rss:/ { rss[name] += $2; if (own) own_kb += $2; else files_kb += $2 }
    END {
      line = sprintf("  %-8s %-18s own %.1f MB, mapped files %.1f MB; largest:", pid, comm,
                     own_kb / 1024, files_kb / 1024)
      for (i = 1; i <= shown; ++i) {
        best = ""
        for (name in rss)
          if (!(name in listed) && (best == "" || rss[name] > rss[best])) best = name
        if (best == "") break
        listed[best] = 1
        line = line sprintf("%s %s %.1f", i > 1 ? "," : "", best, rss[best] / 1024)
      }
      print line
    }' "/proc/$1/smaps" 2>/dev/null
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

if [[ -n ${PULSE_SERVER:-} ]]; then
  wait_for_log_line "$kRuns" "] $kPrewarmed" "$kStartSeconds" >/dev/null || exit 1
else
  echo "(no sound server: the microphone is not pre-warmed; run through scripts/test-desktop.sh --audio)"
fi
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

echo "where it lies (MB RSS):"
for pid in $(measured_pids); do
  where_it_lies "$pid"
done
