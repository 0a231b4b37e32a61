#!/usr/bin/env bash
# shellcheck disable=SC2317  # the helpers are reached through traps and wait_until
# Runs one command inside a private test desktop and exits with its status:
#   scripts/test-desktop.sh [--audio] <command> [args...]
#
# The desktop: Xvfb on a free display (1920x1080x24 with COMPOSITE), a D-Bus
# session bus, openbox, xcompmgr, a Secret Service (gnome-keyring, unlocked
# with a fixed test password), a fresh XDG_RUNTIME_DIR and, with --audio or
# MURMO_TEST_AUDIO=1, PulseAudio with a null sink "speaker" whose monitor is
# remapped into the default source "mic".
#
# Everything the desktop started, and whatever the command left behind, is
# stopped by pid on the way out, also on failure or a signal. Processes are
# found through the marker MURMO_TEST_DESKTOP in their environment, so that
# orphans re-parented away from us are not missed. A desktop that cannot be
# brought up ends the script with status 125.
set -uo pipefail

readonly kKeyringPassword=murmo-test
readonly kReadySeconds=5
readonly kStopSeconds=3
readonly kDesktopFailed=125
readonly kNoiseBedVolume=0.001

usage() {
  echo "usage: ${0##*/} [--audio] <command> [args...]" >&2
  exit 2
}

audio=${MURMO_TEST_AUDIO:-0}
while [[ $# -gt 0 ]]; do
  case $1 in
    --audio) audio=1; shift ;;
    --) shift; break ;;
    -*) usage ;;
    *) break ;;
  esac
done
[[ $# -gt 0 ]] || usage

work=$(mktemp -d "${TMPDIR:-/tmp}/murmo-desktop.XXXXXX") || exit "$kDesktopFailed"
chmod 700 "$work"
mkdir -m 700 "$work/run" "$work/home"
export MURMO_TEST_DESKTOP=$work

# The desktop's own processes keep their files (keyring, caches) in here; the
# command keeps the caller's HOME.
infra_env=(env HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config"
  XDG_DATA_HOME="$work/home/.local/share" XDG_CACHE_HOME="$work/home/.cache")

desktop_pids=()  # started by us, in start order
server_pids=()   # stopped last: the clients above need them until they go
command_pid=

is_alive() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [[ ${stat%% *} != Z ]]
}

descendants_of() {
  local child
  for child in $(pgrep -P "$1" 2>/dev/null); do
    echo "$child"
    descendants_of "$child"
  done
}

marked_processes() {
  local environ pid
  grep -lzxF "MURMO_TEST_DESKTOP=$work" /proc/[0-9]*/environ 2>/dev/null |
    while read -r environ; do
      pid=${environ#/proc/}
      pid=${pid%/environ}
      [[ $pid == "$$" ]] || echo "$pid"
    done
}

stop_pids() {
  local pid remaining deadline
  local -a live=()
  for pid in "$@"; do
    is_alive "$pid" && live+=("$pid")
  done
  [[ ${#live[@]} -eq 0 ]] && return
  kill -TERM "${live[@]}" 2>/dev/null
  deadline=$((SECONDS + kStopSeconds))
  while ((SECONDS < deadline)); do
    remaining=0
    for pid in "${live[@]}"; do
      is_alive "$pid" && remaining=1
    done
    ((remaining)) || break
    sleep 0.02
  done
  for pid in "${live[@]}"; do
    if is_alive "$pid"; then
      echo "test-desktop: pid $pid ($(cat /proc/"$pid"/comm 2>/dev/null)) ignored SIGTERM, killing it" >&2
      kill -KILL "$pid" 2>/dev/null
    fi
  done
}

cleanup() {
  local status=$?
  trap '' INT TERM HUP
  local pid
  local -a clients=() found=()
  if [[ -n $command_pid ]]; then
    mapfile -t found < <(descendants_of "$command_pid")
    clients+=("$command_pid" "${found[@]}")
  fi
  for pid in "${desktop_pids[@]}" "${server_pids[@]}"; do
    mapfile -t found < <(descendants_of "$pid")
    clients+=("${found[@]}")
  done
  clients+=("${desktop_pids[@]}")
  mapfile -t found < <(marked_processes)
  for pid in "${found[@]}"; do
    [[ " ${server_pids[*]} " == *" $pid "* ]] || clients+=("$pid")
  done
  # Clients first, while the display and the bus still answer them.
  stop_pids "${clients[@]}"
  mapfile -t found < <(marked_processes)
  stop_pids "${server_pids[@]}" "${found[@]}"
  wait 2>/dev/null
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
  echo "test-desktop: $1" >&2
  local log
  for log in "$work"/*.log; do
    [[ -s $log ]] && { echo "--- ${log##*/}" >&2; tail -n 20 "$log" >&2; }
  done
  exit "$kDesktopFailed"
}

# Polls `$@` every 10 ms until it succeeds; false after kReadySeconds.
wait_until() {
  local deadline=$((SECONDS + kReadySeconds))
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || return 1
    sleep 0.01
  done
}

# --- X server -------------------------------------------------------------------
mkfifo "$work/displayfd"
Xvfb -displayfd 3 -screen 0 1920x1080x24 +extension COMPOSITE -nolisten tcp -noreset \
  3>"$work/displayfd" </dev/null >"$work/xvfb.log" 2>&1 &
server_pids+=($!)
# -displayfd writes the display number once the server accepts clients.
read -r -t "$kReadySeconds" display <"$work/displayfd" || fail "Xvfb did not start"
export DISPLAY=:$display

# --- session bus --------------------------------------------------------------------
# Exported before anything else starts, so nothing autolaunches a bus of its
# own. Not forked: as our child it goes down with us even when we are killed
# outright (ctest's time-out kills the whole process tree).
mkfifo "$work/busfd"
"${infra_env[@]}" dbus-daemon --session --nofork --print-address=3 \
  3>"$work/busfd" </dev/null >"$work/dbus.log" 2>&1 &
server_pids+=($!)
read -r -t "$kReadySeconds" address <"$work/busfd" || fail "dbus-daemon did not start"
export DBUS_SESSION_BUS_ADDRESS=$address

export XDG_RUNTIME_DIR=$work/run
unset WAYLAND_DISPLAY

# --- window manager, compositor, Secret Service (started together) ---------------------
"${infra_env[@]}" openbox --sm-disable </dev/null >"$work/openbox.log" 2>&1 &
desktop_pids+=($!)
"${infra_env[@]}" xcompmgr </dev/null >"$work/xcompmgr.log" 2>&1 &
desktop_pids+=($!)
# --unlock reads the password from standard input and creates the default
# "login" collection with it on a fresh data folder.
printf '%s' "$kKeyringPassword" |
  "${infra_env[@]}" gnome-keyring-daemon --foreground --unlock --components=secrets \
    >"$work/keyring.log" 2>&1 &
desktop_pids+=($!)

if [[ $audio == 1 ]]; then
  cat >"$work/pulse.pa" <<'EOF'
load-module module-native-protocol-unix auth-anonymous=1
load-module module-null-sink sink_name=speaker
load-module module-remap-source master=speaker.monitor source_name=mic
set-default-sink speaker
set-default-source mic
EOF
  "${infra_env[@]}" pulseaudio -n -F "$work/pulse.pa" --daemonize=no --exit-idle-time=-1 \
    --use-pid-file=no --log-target=stderr </dev/null >"$work/pulse.log" 2>&1 &
  desktop_pids+=($!)
  export PULSE_SERVER=unix:$XDG_RUNTIME_DIR/pulse/native
fi

wm_managing() {
  xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'
}
# xcompmgr names the window that holds its _NET_WM_CM_S0 selection.
compositor_running() {
  xwininfo -name xcompmgr
}
secret_service_owned() {
  dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus / \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets | grep -q true
}
default_source_is_mic() {
  [[ $(pactl get-default-source) == mic ]]
}

wait_until wm_managing || fail "openbox did not take over the screen"
wait_until compositor_running || fail "xcompmgr did not start"
wait_until secret_service_owned || fail "the Secret Service did not appear on the bus"
if [[ $audio == 1 ]]; then
  wait_until default_source_is_mic || fail "PulseAudio did not start"
  # A null sink with nothing playing renders in two-second blocks, so the
  # virtual microphone would deliver nothing for up to two seconds at a time.
  # A real microphone delivers every few milliseconds: keep sound playing so
  # the sink renders often, at a latency that leaves the pace of "mic" to the
  # streams that record it (10 ms packets, as a real microphone gives). And a
  # real microphone never delivers digital silence: what plays is a faint
  # noise bed (white noise peaking at -60 dBFS, far below speech, as a quiet
  # room gives), mixed under whatever a test plays.
  "${infra_env[@]}" sox -q -n -t raw -r 44100 -c 2 -b 16 -e signed-integer - \
    synth whitenoise vol "$kNoiseBedVolume" 2>/dev/null |
    "${infra_env[@]}" pacat --playback --device=speaker --latency-msec=200 \
      --raw --format=s16le --rate=44100 --channels=2 >/dev/null 2>&1 &
  desktop_pids+=($!)
fi

# --- the command ---------------------------------------------------------------------
# In the background so that a signal reaches our trap at once; its standard
# input stays ours.
"$@" <&0 &
command_pid=$!
wait "$command_pid"
status=$?
command_pid=
exit "$status"
