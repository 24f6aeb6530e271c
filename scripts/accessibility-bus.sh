#!/usr/bin/env bash
# Runs a command with the AT-SPI accessibility bus up on the current session bus, as a desktop
# with a screen reader has it: at-spi-bus-launcher owns org.a11y.Bus, org.a11y.Status.IsEnabled
# is true, and QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 is exported so Qt applications join at once.
# Meant to run inside scripts/private-session.sh (a private session bus) and, for applications
# with windows, scripts/headless-display.sh.
#
#   accessibility-bus.sh -- command args...
#
# Everything started here (the launcher, the accessibility bus it spawns, the registry daemon
# the bus activates) is ended by pid when the command returns; the command's status is kept.
# The registry daemon is not our descendant (the bus daemon's activation helper forks it off):
# its pid comes from the accessibility bus, as the owner of org.a11y.atspi.Registry.
set -uo pipefail

[ "${1:-}" = "--" ] && shift
if [ $# -eq 0 ]; then
  echo "usage: accessibility-bus.sh -- command args..." >&2
  exit 2
fi
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  echo "accessibility-bus.sh: no session bus (run inside scripts/private-session.sh)" >&2
  exit 1
fi
launcher=/usr/libexec/at-spi-bus-launcher
[ -x "$launcher" ] || { echo "accessibility-bus.sh: $launcher is missing (at-spi2-core)" >&2; exit 1; }

# The launcher reads and writes its "enabled" switch through GSettings: keep that in memory,
# not in the user's dconf database. A launcher-chosen bus address only, never an inherited one.
export GSETTINGS_BACKEND=memory
unset AT_SPI_BUS_ADDRESS

tmp="$(mktemp -d "${TMPDIR:-/tmp}/tessaway-a11y.XXXXXX")"
launcher_pid=""
address=""

# The launcher's descendants, deepest first: the accessibility bus and what it activated.
descendants() {
  local child
  for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do
    descendants "$child"
    echo "$child"
  done
}

cleanup() {
  local p registry victims=()
  if [ -n "$address" ]; then
    registry="$(dbus-send --bus="$address" --print-reply=literal --dest=org.freedesktop.DBus \
      /org/freedesktop/DBus org.freedesktop.DBus.GetConnectionUnixProcessID \
      string:org.a11y.atspi.Registry 2>/dev/null | awk '{print $2}')"
    [ -n "$registry" ] && victims+=("$registry")
  fi
  if [ -n "$launcher_pid" ]; then
    mapfile -t victims < <(descendants "$launcher_pid")
    victims+=("$launcher_pid")
  fi
  for p in "${victims[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${victims[@]}"; do
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.05; done
    kill -9 "$p" 2>/dev/null
  done
  [ -n "$launcher_pid" ] && wait "$launcher_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

bus_call() {
  dbus-send --session --print-reply=literal "$@" 2>/dev/null
}

"$launcher" --launch-immediately </dev/null >/dev/null 2>"$tmp/launcher.log" &
launcher_pid=$!

# Up once org.a11y.Bus answers with the accessibility bus's address.
for _ in $(seq 250); do
  address="$(bus_call --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress)"
  [ -n "$address" ] && break
  kill -0 "$launcher_pid" 2>/dev/null || break
  sleep 0.02
done
if [ -z "$address" ]; then
  echo "accessibility-bus.sh: the accessibility bus did not start:" >&2
  cat "$tmp/launcher.log" >&2
  exit 1
fi

if ! bus_call --dest=org.a11y.Bus /org/a11y/bus org.freedesktop.DBus.Properties.Set \
    string:org.a11y.Status string:IsEnabled variant:boolean:true >/dev/null; then
  echo "accessibility-bus.sh: could not set org.a11y.Status.IsEnabled" >&2
  exit 1
fi

export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
"$@"
exit $?
