#!/usr/bin/env bash
# Runs every benchmark binary of the build; each prints its own ratios. Then
# the real program's start-up time, idle memory and idle CPU, on a test
# desktop.
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
# The audio figures need a sound server: every binary runs on the test desktop.
for bench in "$build"/bench_*; do
  [[ -x $bench ]] || continue
  echo "== ${bench##*/}"
  "$root/scripts/test-desktop.sh" --audio "$bench" --benchmark_min_time=0.2
done
# The real program as a user has it: a microphone (with its faint noise bed)
# and both pages.
"$root/scripts/test-desktop.sh" --audio "$root/bench/startup_memory.sh" "$build"
"$root/scripts/test-desktop.sh" --audio "$root/bench/idle_cost.sh" "$build"
# Figures that need the whole program on a desktop are disabled tests of the
# integration binaries, run here alone.
echo "== key event to record start"
"$root/scripts/test-desktop.sh" --audio "$build/integration_hotkey" \
  --gtest_also_run_disabled_tests --gtest_filter='*ReportKeyToRecordStartLatency*' | grep -F 'median'
echo "== text-field test before a paste"
"$root/scripts/test-desktop.sh" "$build/integration_focus" \
  --gtest_also_run_disabled_tests --gtest_filter='*ReportTextFieldTestTime*' | grep -F 'median'
echo "== overlay: CPU of the idle orb and the busy vortex; tennis's CPU and frame rate"
"$root/scripts/test-desktop.sh" --audio "$build/integration_overlay_modes" \
  --gtest_also_run_disabled_tests --gtest_filter='*ReportCpuOfTheIdleOrbAndTheBusyVortex*' | grep -F 'BENCH'
"$root/scripts/test-desktop.sh" --audio "$build/integration_toy_mode" \
  --gtest_also_run_disabled_tests --gtest_filter='*ReportTennisCpuAndFrameRate*' | grep -F 'BENCH'
echo "== main page in Murmo: first load to the status view; idle CPU with the page shown"
"$root/scripts/test-desktop.sh" --audio "$build/integration_main_page" \
  --gtest_also_run_disabled_tests --gtest_filter='*ReportFirstLoadAndIdleCpu*' | grep -F 'BENCH'
# The backend's "transcribe" function, served by the project's Deno on loopback.
echo "== transcribe function's own time"
DENO_DIR="$(cd "$build" && pwd)/deno" DENO_NO_UPDATE_CHECK=1 NO_COLOR=1 \
  "$root/tools/deno/node_modules/@deno/linux-x64-glibc/deno" run --quiet --config "$root/backend/deno.json" \
  --no-remote --allow-net=127.0.0.1 --allow-run=python3 "$root/bench/transcribe_function.ts"
# The main page in Debian's Chromium (headless, no test desktop): script time
# per frame while recording, and the sizes of the built files.
echo "== main page"
(source "$root/scripts/pages-node.sh" && require_pages_node && cd "$root/web" && node bench/main-page.js)
