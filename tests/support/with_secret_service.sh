#!/usr/bin/env bash
# Runs a command against a Secret Service of its own, as the vault tests and the vault benchmark
# need: a fresh home and runtime folder, a private session bus (dbus-run-session) and
# gnome-keyring-daemon on it, its login keyring made and unlocked with the password in
# KORRIN_KEYRING_PASSWORD. The folders are memory-backed (/dev/shm) where there is such a place and
# KORRIN_KEYRING_DIR names no other. Ends the daemon and removes the folders afterwards.
# Usage: with_secret_service.sh COMMAND [ARGS...]; ends with the command's status.
set -euo pipefail
base="${KORRIN_KEYRING_DIR:-}"
if [ -z "$base" ]; then
  if [ -d /dev/shm ] && [ -w /dev/shm ]; then base=/dev/shm; else base="${TMPDIR:-/tmp}"; fi
fi
root=$(mktemp -d "$base/korrin-keyring.XXXXXX")
trap 'rm -rf "$root"' EXIT
export HOME="$root/home" XDG_RUNTIME_DIR="$root/run" KORRIN_KEYRING_PASSWORD="korrin keyring password"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# No display: an unlock prompt fails at once instead of waiting for a user.
unset XDG_CURRENT_DESKTOP DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY

status=0
# The bus daemon cannot raise its descriptor limit unprivileged and says so: not our concern.
dbus-run-session -- bash -c '
  printf %s "$KORRIN_KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  status=0
  "$@" || status=$?
  # The keyring daemon forks away from this shell: end the one that serves this runtime folder.
  for pid in $(pgrep -x gnome-keyring-d); do
    tr "\0" "\n" < "/proc/$pid/environ" 2>/dev/null | grep -qxF "XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR" && kill "$pid"
  done
  exit "$status"' bash "$@" 2> >(grep -v "Failed to set fd limit" >&2) || status=$?
exit "$status"
