#!/usr/bin/env bash
# Runs a command inside a throwaway desktop session: a temporary HOME and XDG_RUNTIME_DIR, a
# private D-Bus session bus and an unlocked gnome-keyring ("login" collection).
# Everything it starts is ended by pid when the command returns; the command's status is kept.
#
#   private-session.sh [--no-keyring] [--no-login] [--locked] [--keep-home] -- command args...
#
#   --no-keyring  no Secret Service at all: the bus has no service folders, so D-Bus activation
#                 cannot start gnome-keyring (or anything else) behind the command's back.
#   --no-login    the keyring runs with no collection of its own: no "login", no default one
#                 (only the service's temporary "session" collection).
#   --locked      the keyring runs, but its "login" collection is locked before the command runs.
#   --keep-home   keep the temporary folder (its path is printed on stderr).
#
# The command sees TESSAWAY_TEST_KEYRING_PASSWORD, the password of the "login" collection, so a
# test can unlock it again after locking it.
set -uo pipefail

with_keyring=1
locked=0
login=1
keep_home=0
while [ $# -gt 0 ]; do
  case "$1" in
    --no-keyring) with_keyring=0; shift ;;
    --no-login) login=0; shift ;;
    --locked) locked=1; shift ;;
    --keep-home) keep_home=1; shift ;;
    --) shift; break ;;
    -*) echo "private-session.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
if [ $# -eq 0 ]; then
  echo "usage: private-session.sh [--no-keyring] [--no-login] [--locked] [--keep-home] -- command args..." >&2
  exit 2
fi

tmp="$(mktemp -d "${TMPDIR:-/tmp}/tessaway-session.XXXXXX")" || exit 1
mkdir -p "$tmp/home" "$tmp/run" "$tmp/services"
chmod 700 "$tmp/run"
export HOME="$tmp/home"
export XDG_RUNTIME_DIR="$tmp/run"
export XDG_DATA_HOME="$HOME/.local/share"
export XDG_CONFIG_HOME="$HOME/.config"
export XDG_CACHE_HOME="$HOME/.cache"
export TESSAWAY_TEST_KEYRING_PASSWORD="tessaway-test"
unset DBUS_SESSION_BUS_PID GNOME_KEYRING_CONTROL SSH_AUTH_SOCK

# Processes started here, ended in reverse order (keyring before its bus).
pids=()
cmd_pid=""
cleanup() {
  local i p
  [ -n "$cmd_pid" ] && kill "$cmd_pid" 2>/dev/null
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    p="${pids[$i]}"
    kill "$p" 2>/dev/null || continue
    for _ in $(seq 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.02; done
    kill -9 "$p" 2>/dev/null
    wait "$p" 2>/dev/null
  done
  if [ "$keep_home" -eq 0 ]; then
    rm -rf "$tmp"
  else
    echo "private-session.sh: kept $tmp" >&2
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Waits up to ~5 s for a condition command to succeed.
wait_for() {
  for _ in $(seq 250); do
    "$@" && return 0
    sleep 0.02
  done
  return 1
}

# The bus runs in the foreground of a background job, so its pid is ours and it cannot outlive
# us by being re-parented. Without a keyring, its configuration has no service folders: nothing
# can be D-Bus-activated, in particular no Secret Service.
if [ "$with_keyring" -eq 1 ]; then
  bus_config=(--session)
else
  cat >"$tmp/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:tmpdir=$tmp/run</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$tmp/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
  bus_config=(--config-file="$tmp/bus.conf")
fi
: >"$tmp/bus.address"
# A socket in the file system (not the abstract namespace, which "tmpdir" picks on Linux): the
# engine lab runs its client in another network namespace, where abstract sockets of this one
# cannot be seen, but files can.
dbus-daemon "${bus_config[@]}" --address="unix:dir=$tmp/run" --nofork --nopidfile --print-address=3 3>"$tmp/bus.address" \
  </dev/null >/dev/null 2>"$tmp/bus.log" &
pids+=("$!")
if ! wait_for grep -q . "$tmp/bus.address"; then
  echo "private-session.sh: the D-Bus session bus did not start:" >&2
  cat "$tmp/bus.log" >&2
  exit 1
fi
DBUS_SESSION_BUS_ADDRESS="$(head -n1 "$tmp/bus.address")"
export DBUS_SESSION_BUS_ADDRESS

bus_call() {
  dbus-send --session --print-reply=literal "$@" 2>/dev/null
}
secrets_owned() {
  bus_call --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets | grep -q true
}

if [ "$with_keyring" -eq 1 ]; then
  # --foreground: the daemon does not fork, so $! is its pid. It reads the password from stdin,
  # creates the "login" collection and unlocks it before it takes its bus name. An empty
  # password creates none.
  password="$TESSAWAY_TEST_KEYRING_PASSWORD"
  [ "$login" -eq 1 ] || password=""
  gnome-keyring-daemon --foreground --unlock --components=secrets \
    < <(printf '%s' "$password") >/dev/null 2>"$tmp/keyring.log" &
  pids+=("$!")
  if ! wait_for secrets_owned; then
    echo "private-session.sh: gnome-keyring did not start:" >&2
    cat "$tmp/keyring.log" >&2
    exit 1
  fi
  if [ "$locked" -eq 1 ]; then
    bus_call --dest=org.freedesktop.secrets /org/freedesktop/secrets \
      org.freedesktop.Secret.Service.Lock \
      array:objpath:/org/freedesktop/secrets/collection/login >/dev/null || {
      echo "private-session.sh: could not lock the login collection" >&2
      exit 1
    }
  fi
fi

# In the background (stdin passed on) so that a TERM/INT reaches the traps at once; the cleanup
# then ends the command too.
"$@" <&0 &
cmd_pid=$!
# Should this script be killed outright (SIGKILL runs no trap), a watchdog ends what it started.
session_pid=$$
(
  while kill -0 "$session_pid" 2>/dev/null; do sleep 0.5; done
  kill "$cmd_pid" "${pids[@]}" 2>/dev/null
  [ "$keep_home" -eq 1 ] || { sleep 0.5; rm -rf "$tmp"; }
) </dev/null >/dev/null 2>&1 &
pids+=("$!")
wait "$cmd_pid"
status=$?
cmd_pid=""
exit $status
