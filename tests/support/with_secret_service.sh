#!/usr/bin/env bash
# Runs a command against a Secret Service of its own, as the vault tests and the vault benchmark
# need: a fresh home and runtime folder, a private session bus (dbus-run-session) and
# gnome-keyring-daemon on it, its login keyring made and unlocked with the password in
# KORRIN_KEYRING_PASSWORD. Ends the daemon and removes the folders afterwards.
# Usage: with_secret_service.sh COMMAND [ARGS...]; ends with the command's status.
set -euo pipefail
root=$(mktemp -d "${TMPDIR:-/tmp}/korrin-keyring.XXXXXX")
trap 'rm -rf "$root"' EXIT
export HOME="$root/home" XDG_RUNTIME_DIR="$root/run" KORRIN_KEYRING_PASSWORD="korrin keyring password"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset XDG_CURRENT_DESKTOP DBUS_SESSION_BUS_ADDRESS

status=0
# The bus daemon cannot raise its descriptor limit unprivileged and says so: not our concern.
dbus-run-session -- bash -c '
  printf %s "$KORRIN_KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  status=0
  "$@" || status=$?
  # The keyring daemon forks away from this shell: end the one that serves this runtime folder.
  daemon=$(command -v gnome-keyring-daemon)
  for d in /proc/[0-9]*; do
    [ "$(readlink "$d/exe" 2>/dev/null)" = "$daemon" ] || continue
    tr "\0" "\n" < "$d/environ" 2>/dev/null | grep -qxF "XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR" && kill "${d#/proc/}"
  done
  exit "$status"' bash "$@" 2> >(grep -v "Failed to set fd limit" >&2) || status=$?
exit "$status"
