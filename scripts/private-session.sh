#!/usr/bin/env bash
# Runs a command inside a throwaway desktop session: a temporary HOME and XDG_RUNTIME_DIR,
# a private D-Bus session bus and an unlocked gnome-keyring ("login" collection).
# Everything it starts is ended by pid when the command returns; the command's status is kept.
#
#   private-session.sh [--no-keyring] [--keep-home] -- command args...
set -uo pipefail

with_keyring=1
keep_home=0
while [ $# -gt 0 ]; do
  case "$1" in
    --no-keyring) with_keyring=0; shift ;;
    --keep-home) keep_home=1; shift ;;
    --) shift; break ;;
    *) break ;;
  esac
done

tmp="$(mktemp -d "${TMPDIR:-/tmp}/tessaway-session.XXXXXX")"
mkdir -p "$tmp/home" "$tmp/run"
chmod 700 "$tmp/run"
export HOME="$tmp/home"
export XDG_RUNTIME_DIR="$tmp/run"
export XDG_DATA_HOME="$HOME/.local/share"
export XDG_CONFIG_HOME="$HOME/.config"
export XDG_CACHE_HOME="$HOME/.cache"

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.05; done
    kill -9 "$p" 2>/dev/null
  done
  if [ "$keep_home" -eq 0 ]; then rm -rf "$tmp"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

bus_info="$(dbus-daemon --session --fork --print-address=1 --print-pid=1 --nopidfile)" || exit 1
DBUS_SESSION_BUS_ADDRESS="$(echo "$bus_info" | sed -n 1p)"
pids+=("$(echo "$bus_info" | sed -n 2p)")
export DBUS_SESSION_BUS_ADDRESS

if [ "$with_keyring" -eq 1 ]; then
  # Prints shell assignments; the daemon forks, so find its pid by the control directory.
  eval "$(printf '%s' "tessaway-test" | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)"
  kpid="$(pgrep -u "$(id -u)" -f gnome-keyring-daemon -n 2>/dev/null || true)"
  [ -n "${GNOME_KEYRING_PID:-}" ] && kpid="$GNOME_KEYRING_PID"
  [ -n "$kpid" ] && pids+=("$kpid")
fi

"$@"
status=$?
exit $status
