# shellcheck shell=bash
# Starting, watching and stopping the real program for the benchmark scripts
# that measure it from outside. Sourced; the caller sets `binary` and `work`
# (a scratch folder) and calls stop_murmo on its way out.

murmo_pid=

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

# The log line holding `text` of run N, once it is there; fails when it does
# not come within `seconds` or the program ends first.
wait_for_log_line() {
  local run=$1 text=$2 seconds=$3
  local home=$work/run-$run line="" deadline=$((SECONDS + seconds))
  until line=$(grep -m1 -F "$text" "$home/.murmo/ulk.log" 2>/dev/null); do
    if ((SECONDS >= deadline)) || ! kill -0 "$murmo_pid" 2>/dev/null; then
      echo "run $run: no \"$text\"; stderr:" >&2
      cat "$home/stderr" >&2
      return 1
    fi
    sleep 0.01
  done
  echo "$line"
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

# Idle: the web process is up and the total PSS has stopped moving (three
# half-second samples in a row within 1 MB of each other, at most 20 s).
wait_idle() {
  local deadline=$((SECONDS + 20)) previous=-1 current stable=0
  while ((SECONDS < deadline)); do
    sleep 0.5
    has_web_process || continue
    current=$(total_pss_kb)
    if ((previous >= 0 && current - previous < 1024 && previous - current < 1024)); then
      ((++stable >= 3)) && return 0
    else
      stable=0
    fi
    previous=$current
  done
  echo "(memory still changing after 20 s)"
}
