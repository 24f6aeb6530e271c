#!/usr/bin/env bash
# User verification against the real polkitd: the unlock action as installed (its file, its
# auth_self defaults) and the client's request as polkitd reads it.
#
#   realpolkit.sh POLKITPROBE ACTION-FILE
#
# polkitd runs on a private bus of its own, and reads actions only from its compiled-in folder:
# in a private mount namespace that folder is replaced by a copy with our action added, so the
# machine's own folder is left alone. That needs root (as does starting polkitd); the client
# runs as "nobody" (polkitd authorizes root callers always) and as root.
# Exits 77 (skipped) when this machine cannot do it.
set -uo pipefail
probe="$1"
action="$2"
polkitd=/usr/lib/polkit-1/polkitd

skip() { echo "SKIP: $*"; exit 77; }
[ -x "$polkitd" ] || skip "polkitd is not installed (Debian package polkitd)"
[ "$(id -u)" -eq 0 ] || skip "needs root, to start polkitd and to give it the action"
command -v setpriv >/dev/null || skip "setpriv is missing"
if [ -z "${TESSAWAY_IN_MOUNT_NAMESPACE:-}" ]; then
  unshare --mount true 2>/dev/null || skip "cannot make a mount namespace here"
  TESSAWAY_IN_MOUNT_NAMESPACE=1 exec unshare --mount --propagation private "$0" "$@"
fi

tmp="$(mktemp -d "${TMPDIR:-/tmp}/tessaway-polkit.XXXXXX")" || exit 1
chmod 755 "$tmp"
pids=()
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[$i]}" 2>/dev/null
    wait "${pids[$i]}" 2>/dev/null
  done
  umount /usr/share/polkit-1/actions 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

wait_for() {
  for _ in $(seq 250); do
    "$@" && return 0
    sleep 0.02
  done
  return 1
}

mkdir "$tmp/actions"
cp /usr/share/polkit-1/actions/*.policy "$tmp/actions/" 2>/dev/null
cp "$action" "$tmp/actions/"
mount --bind "$tmp/actions" /usr/share/polkit-1/actions || skip "cannot bind-mount polkit's action folder"

# A system bus: any user may connect, own a name, send and receive.
cat >"$tmp/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$tmp/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
EOF
address="unix:path=$tmp/bus"
dbus-daemon --config-file="$tmp/bus.conf" --nofork --nopidfile </dev/null >/dev/null 2>"$tmp/bus.log" &
pids+=("$!")
wait_for test -S "$tmp/bus" || { echo "the bus did not start:"; cat "$tmp/bus.log"; exit 1; }

DBUS_SYSTEM_BUS_ADDRESS="$address" "$polkitd" --no-debug </dev/null >"$tmp/polkitd.log" 2>&1 &
pids+=("$!")
polkit_runs() {
  dbus-send --bus="$address" --reply-timeout=1000 --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.PolicyKit1 2>/dev/null | grep -q true
}
wait_for polkit_runs || { echo "polkitd did not start:"; cat "$tmp/polkitd.log"; exit 1; }

status=0
expect() {
  local who="$1" expected="$2" got
  shift 2
  got="$(timeout 60 "$@" "$probe" "$address" 2>"$tmp/probe.log")"
  if [ "$got" = "$expected" ]; then
    echo "PASS: as $who: $got"
  else
    echo "FAIL: as $who: expected $expected, got '$got'"
    cat "$tmp/probe.log"
    status=1
  fi
}
# No authentication agent runs: auth_self asks for a password that nobody can be asked for.
expect nobody Challenge setpriv --reuid=nobody --regid=nogroup --clear-groups env -u XDG_RUNTIME_DIR HOME=/
expect root Authorized env
[ "$status" -eq 0 ] || { echo "polkitd's output:"; cat "$tmp/polkitd.log"; }
exit "$status"
