#!/usr/bin/env bash
# Runs a command where the connection service can be reached, also on a machine that runs no
# system bus (a bare container):
#   system-bus.sh -- command args...
# Where a system bus runs, the command just runs (the bus starts the service when asked).
# Otherwise, for the command's lifetime, this starts as root (through sudo when not root) a
# system bus on its usual socket and the installed service on it, and ends both afterwards.
# Such a machine has no login sessions for polkit to go by, so the service is started with the
# user who ran this as the one user it lets connect without asking polkit: starting it as root
# (sudo) is that user's authorization. Root needs none. The service's log goes to
# $TESSAWAY_SERVICE_LOG (default: a temporary file, named on stderr).
set -uo pipefail
[ "${1:-}" = "--" ] && shift
if [ $# -eq 0 ]; then
  echo "usage: system-bus.sh -- command args..." >&2
  exit 2
fi

daemon=/usr/local/libexec/tessaway/corlithd
socket=/run/dbus/system_bus_socket

bus_answers() {
  [ -S "$socket" ] && timeout 5 dbus-send --system --print-reply --dest=org.freedesktop.DBus \
    /org/freedesktop/DBus org.freedesktop.DBus.GetId >/dev/null 2>&1
}
if bus_answers || [ -n "${DBUS_SYSTEM_BUS_ADDRESS:-}" ]; then
  exec "$@"
fi
if [ ! -x "$daemon" ]; then
  echo "No system bus runs here, and the connection service is not installed (scripts/service.sh install)." >&2
  exec "$@"
fi

as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  else
    sudo "$@"
  fi
}
# Both start in the background, where sudo cannot ask for a password: it asks once here.
if [ "$(id -u)" -ne 0 ] && ! sudo -v; then
  echo "No system bus runs here, and starting one needs root (sudo)." >&2
  exec "$@"
fi

log="${TESSAWAY_SERVICE_LOG:-$(mktemp "${TMPDIR:-/tmp}/corlithd.XXXXXX.log")}"

# The root side: the bus, then the service, both ended (the service first: it ends its tunnels)
# as soon as its standard input, a pipe from this script, is closed: when this script ends,
# also when it is killed outright.
root_side='
trap "" INT
dbus-daemon --system --nofork --nopidfile </dev/null >/dev/null & bus=$!
for _ in $(seq 250); do [ -S /run/dbus/system_bus_socket ] && break; sleep 0.02; done
"$2" --idle-exit=0 --authorized-user="$1" </dev/null >/dev/null & service=$!
cat >/dev/null
kill $service; wait $service
kill $bus; wait $bus
rm -f /run/dbus/system_bus_socket
'
root_pid=""
cmd_pid=""
cleanup() {
  [ -n "$cmd_pid" ] && kill "$cmd_pid" 2>/dev/null
  if [ -n "$root_pid" ]; then
    exec {session}>&-
    wait "$root_pid" 2>/dev/null
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

wait_for() {
  for _ in $(seq 250); do
    "$@" && return 0
    sleep 0.02
  done
  return 1
}
service_owned() {
  dbus-send --system --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:com.brannox.Corlith1 2>/dev/null | grep -q true
}

echo "No system bus runs here: starting one for this session, with the connection service on it." >&2
exec {session}> >(as_root bash -c "$root_side" root-side "$(id -u)" "$daemon" >/dev/null 2>>"$log")
root_pid=$!
if ! wait_for bus_answers || ! wait_for service_owned; then
  echo "The system bus or the connection service did not start:" >&2
  cat "$log" >&2
  exit 1
fi
echo "The connection service's log: $log" >&2

# In the background (stdin passed on, the root side's pipe not), so that a signal reaches the
# traps at once.
"$@" {session}>&- <&0 &
cmd_pid=$!
wait "$cmd_pid"
status=$?
cmd_pid=""
exit $status
