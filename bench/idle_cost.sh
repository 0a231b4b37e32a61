#!/usr/bin/env bash
# What the real program costs while it only waits, on a test desktop whose
# microphone hears a faint noise bed:
#   scripts/test-desktop.sh --audio bench/idle_cost.sh [build-folder] [seconds]
#
# Starts <build>/murmo with a fresh HOME, waits until the microphone is
# pre-warmed and both pages are loaded and memory has settled, lets it rest a
# few seconds more, then reads the CPU time of every thread of the program
# and of the processes it started (web and network processes) at the start
# and at the end of the window (kernel's per-thread run time, nanoseconds).
# Prints the busiest threads, each process, the total as a share of one core
# and its ratio to the goal.
set -uo pipefail

readonly kGoalPercent=0.5
readonly kStartSeconds=20
readonly kRestSeconds=5
readonly kPrewarmed="Microfone pré-aquecido ✓"
readonly kShownThreads=8

build=${1:-build}
seconds=${2:-60}
binary=$(realpath "$build/murmo") || { echo "no program $build/murmo" >&2; exit 1; }
[[ -n ${DISPLAY:-} ]] || { echo "no display: run through scripts/test-desktop.sh" >&2; exit 1; }
[[ -n ${PULSE_SERVER:-} ]] || { echo "no sound server: run through scripts/test-desktop.sh --audio" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/murmo-bench.XXXXXX")
# shellcheck source=bench/murmo_run.sh
source "$(dirname "$0")/murmo_run.sh"
trap 'stop_murmo; rm -rf "$work"' EXIT

# One line per live thread: "<pid> <tid> <process name> <thread name> <ns>".
thread_times() {
  local pid task process thread ns
  for pid in $(measured_pids); do
    process=$(cat "/proc/$pid/comm" 2>/dev/null) || continue
    for task in /proc/"$pid"/task/*; do
      read -r ns _ <"$task/schedstat" 2>/dev/null || continue
      thread=$(cat "$task/comm" 2>/dev/null) || continue
      echo "$pid ${task##*/} ${process// /_} ${thread// /_} $ns"
    done
  done
}

# Reads every thread's CPU time before and after `seconds` and prints the
# busiest threads, each process and the total, headed by $1.
measure_window() {
  thread_times >"$work/before"
  sleep "$seconds"
  thread_times >"$work/after"
  # A thread that ended during the window is missed (it shows as nothing);
  # one that started counts from zero.
  awk 'FNR == NR { before[$2] = $5; next }
    { print $1, $2, $3, $4, ($5 - ($2 in before ? before[$2] : 0)) / 1e9 }' \
    "$work/before" "$work/after" >"$work/used"

  local percent_of_core="{ printf \"    %-46s %7.3f %%\\n\", \$1, 100 * \$2 / $seconds }"
  echo "$1:"
  echo "  busiest threads (% of one core):"
  awk '{ print $3 "/" $4 "(" $2 ")", $5 }' "$work/used" | sort -k2,2gr | head -n "$kShownThreads" |
    awk "$percent_of_core"
  echo "  per process:"
  awk '{ used[$3 "(" $1 ")"] += $5 } END { for (p in used) print p, used[p] }' "$work/used" |
    awk "$percent_of_core"
  awk -v seconds="$seconds" -v goal="$kGoalPercent" -v what="$1" '{ total += $5 } END {
    percent = 100 * total / seconds
    printf "  idle CPU, all processes, %s: %.3f %% of one core (goal: under %.1f %%; ratio %.2f)\n",
      what, percent, goal, percent / goal }' "$work/used"
}

# The user's own way to close the main window to the tray: the window
# manager's close key on the focused window.
close_main_window() {
  local window
  window=$(xdotool search --pid "$murmo_pid" --name '^Murmo$' | head -n1)
  [[ -n $window ]] || { echo "no main window" >&2; return 1; }
  xdotool windowactivate --sync "$window" key --clearmodifiers alt+F4
}

echo "== idle_cost: $binary, ${seconds} s per window, the microphone pre-warmed and the pages loaded"
start_murmo 1
wait_for_log_line 1 "$kPrewarmed" "$kStartSeconds" >/dev/null || exit 1
wait_idle
sleep "$kRestSeconds"
measure_window "main window shown"
close_main_window || exit 1
sleep "$kRestSeconds"
measure_window "main window closed to the tray"
