#!/usr/bin/env bash
# Runs a command against a real Secret Service: a private D-Bus session bus
# with a gnome-keyring whose login collection is created and unlocked with a
# throw-away password, in a throw-away home folder. Both daemons end with the
# command. The command sees MURMO_TEST_KEYRING=1.
#
#   tests/unit/config/with-keyring.sh build/unit_config --gtest_filter='KeyringChild.*'
set -euo pipefail

if [[ $# -eq 0 ]]; then
  echo "usage: $0 COMMAND [ARGS...]" >&2
  exit 2
fi

keyring_home=$(mktemp -d "${TMPDIR:-/tmp}/murmo-keyring-XXXXXX")
trap 'rm -rf "$keyring_home"' EXIT

export HOME=$keyring_home
export XDG_DATA_HOME=$keyring_home/.local/share
export XDG_RUNTIME_DIR=$keyring_home/run
mkdir -m 0700 -p "$XDG_RUNTIME_DIR"
export MURMO_TEST_KEYRING=1

inside_session() {
  set -euo pipefail
  # --unlock reads the password on standard input and creates the login
  # collection with it when there is none.
  printf 'murmo-test' | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null
  # The daemon may report itself ready before it owns its bus name; a client
  # that came too early would get a second, locked daemon through activation.
  local owner=""
  for _ in $(seq 50); do
    owner=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
              --method org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.secrets 2>/dev/null || true)
    [[ -n $owner ]] && break
    sleep 0.1
  done
  if [[ -z $owner ]]; then
    echo "with-keyring.sh: the Secret Service did not come up" >&2
    exit 1
  fi
  # "(uint32 1234,)": the daemon is ended here rather than left to notice
  # that its bus went away.
  local keyring_pid=${owner#*uint32 }
  keyring_pid=${keyring_pid%%,*}
  local status=0
  "$@" || status=$?
  kill -CONT "$keyring_pid" 2>/dev/null || true
  kill "$keyring_pid" 2>/dev/null || true
  return "$status"
}
export -f inside_session

dbus-run-session -- bash -c 'inside_session "$@"' bash "$@"
