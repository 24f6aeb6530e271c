#!/usr/bin/env bash
# An ordinary user with sudo rights, on a machine that runs no system bus (a bare container),
# does what scripts/run.sh does for the application: installs the connection service
# (scripts/service.sh, through sudo), then runs the engine as the application loads it
# (libcorlith.so, through engine_caller) inside scripts/system-bus.sh. The tunnel is the
# service's, reaches the lab's gateway, and ends cleanly with the session.
#   user-run-test.sh <source dir> <build dir> <engine_caller>
# Runs inside lab.sh, as root: in its private mount namespace the folders the installation
# writes to, /run/dbus and /run/systemd are replaced here by throwaway overlays, so neither the
# machine's files nor a system bus or systemd of its own are touched or seen.
set -uo pipefail
src="$1"; build="$2"; caller="$3"
fail() { echo "FAIL: $*"; [ -f "${log:-}" ] && { echo "--- service log"; cat "$log"; }; exit 1; }
skip() {
  echo "SKIP: $*"
  [ "${TESSAWAY_REQUIRE_LAB:-0}" = 1 ] && exit 1
  exit 77
}
[ -n "${LAB_DIR:-}" ] || skip "runs inside tests/e2e/lab.sh"
for tool in sudo setpriv dbus-daemon python3; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/deps.sh)"
done
findmnt -n -o FSTYPE /etc | grep -q overlay || fail "/etc is not the lab's private overlay"

ov="$LAB_DIR/user-run"
mkdir -p "$ov" && mount -t tmpfs -o size=64m tmpfs "$ov" || fail "cannot mount a tmpfs"
n=0
for dir in /usr/local /usr/share/dbus-1 /usr/share/polkit-1/actions; do
  n=$((n + 1))
  mkdir -p "$dir" "$ov/$n/up" "$ov/$n/work"
  mount -t overlay overlay -o "lowerdir=$dir,upperdir=$ov/$n/up,workdir=$ov/$n/work" "$dir" ||
    fail "cannot lay an overlay over $dir"
done
for dir in /run/dbus /run/systemd; do
  mkdir -p "$dir" && mount -t tmpfs -o size=1m tmpfs "$dir" || fail "cannot hide $dir"
done

# The user: an account of the overlay's /etc, allowed everything through sudo.
user=tswrun uid=4300
home="$ov/home"
mkdir -p "$home" && chown "$uid:$uid" "$home"
echo "$user:x:$uid:$uid::$home:/bin/bash" >>/etc/passwd
echo "$user:x:$uid:" >>/etc/group
echo "$user:*:20000:0:99999:7:::" >>/etc/shadow # no password, but an account PAM accepts
mkdir -p /etc/sudoers.d
echo "$user ALL=(ALL:ALL) NOPASSWD: ALL" >/etc/sudoers.d/tswrun && chmod 0440 /etc/sudoers.d/tswrun
as_user() {
  setpriv --reuid="$uid" --regid="$uid" --init-groups \
    env -i HOME="$home" PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin TMPDIR="$ov" "$@"
}
as_user test -r "$src/scripts/service.sh" -a -x "$build/bin/corlithd" -a -x "$caller" ||
  fail "the user $user cannot read the source or build folder ($src, $build)"

echo "--- scripts/service.sh install, as $user"
as_user "$src/scripts/service.sh" install "$build" || fail "service.sh install failed"
[ "$(stat -c %U /usr/local/libexec/tessaway/corlithd)" = root ] || fail "the installed service is not root's"
[ "$(stat -c %U /usr/local/libexec/tessaway/corlith-tunnel)" = root ] || fail "the installed tunnel process is not root's"

routes_before="$(ip route; ip -6 route)"
request="$(python3 - "$LAB_DIR/ca.pem" "$LAB_GATEWAY" <<'P'
import json, sys
print(json.dumps({"logLevel": "Info", "logPath": "", "username": "alice", "password": "alice-Secr3t",
                  "group": None, "certificate": None, "certKey": None, "caCert": open(sys.argv[1]).read(),
                  "insecureSkipVerify": False, "ciscoCompat": True, "noDtls": False, "routes": None,
                  "host": sys.argv[2], "serverCert": None, "secretKey": None,
                  "computerName": "lab-client", "deviceType": "linux"}))
P
)"
log="$ov/corlithd.log"
: >"$log" && chown "$uid" "$log"

echo "--- the engine inside scripts/system-bus.sh, as $user"
coproc CALLER { as_user TESSAWAY_SERVICE_LOG="$log" "$src/scripts/system-bus.sh" -- "$caller" 2>&1; }
# next <prefix>: the next line of the caller that starts with it (other lines are shown).
next() {
  local line
  while IFS= read -r -t 30 line <&"${CALLER[0]}"; do
    case "$line" in
      "$1"*) printf '%s\n' "${line#"$1"}"; return 0 ;;
      *) echo "  | $line" >&2 ;;
    esac
  done
  return 1
}
send() { printf '%s\n' "$1" >&"${CALLER[1]}"; }
# This lab's corlithd processes: other labs may run their own meanwhile (ctest -j), each in a
# network namespace of its own.
own_corlithd() {
  local ns p
  ns="$(readlink /proc/self/ns/net)"
  for p in $(pgrep -x corlithd); do
    [ "$(readlink "/proc/$p/ns/net" 2>/dev/null)" = "$ns" ] && echo "$p"
  done
  return 0
}

next ready >/dev/null || fail "the engine did not start"
send "connect $request"
state=""
for _ in $(seq 100); do
  send status
  report="$(next "status ")" || fail "no status answer"
  state="$(python3 -c 'import json,sys; print(json.loads(sys.argv[1]).get("state",""))' "$report")"
  [ "$state" = connected ] && break
  sleep 0.2
done
[ "$state" = connected ] || fail "no tunnel: last status $report"
device="$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["device"])' "$report")"
echo "connected on $device"
owner="$(ps -o user= -p "$(own_corlithd | head -n1)")"
[ "$owner" = root ] || fail "the tunnel is not the service's (corlithd runs as '$owner')"
grep -q "uid $uid may connect" "$log" || fail "the service was not started for $user"
# A round trip to the gateway's tunnel address (a refused TCP connection is an answer), counted
# on the device.
sent_before="$(cat "/sys/class/net/$device/statistics/tx_packets")"
python3 -c '
import socket
s = socket.socket()
s.settimeout(3)
try:
    s.connect(("10.77.0.1", 1))
except ConnectionRefusedError:
    pass
' || fail "no answer through the tunnel from the gateway"
[ "$(cat "/sys/class/net/$device/statistics/tx_packets")" -gt "$sent_before" ] || fail "the traffic did not take the tunnel"

send disconnect
next disconnected >/dev/null || fail "no answer to disconnect"
closing="$(next "closing ")" || fail "vpnConnect did not return"
[ -z "$closing" ] || fail "closing message after a disconnect: $closing"

# The end of the session ends the service and the bus it started.
eval "exec ${CALLER[1]}>&-"
wait "$CALLER_PID" || fail "system-bus.sh ended with status $?"
[ -n "$(own_corlithd)" ] && fail "the service outlived the session"
timeout 5 dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
  org.freedesktop.DBus.GetId >/dev/null 2>&1 && fail "the system bus outlived the session"
[ -e /run/dbus/system_bus_socket ] && fail "the system bus left its socket behind"
ip link show "$device" >/dev/null 2>&1 && fail "the tun device $device outlived the tunnel"
[ "$(ip route; ip -6 route)" = "$routes_before" ] || fail "routes left behind"
echo "--- scripts/service.sh uninstall, as $user"
as_user "$src/scripts/service.sh" uninstall || fail "service.sh uninstall failed"
[ -e /usr/local/libexec/tessaway/corlithd ] && fail "uninstall left the service"
[ -e /usr/local/libexec/tessaway/corlith-tunnel ] && fail "uninstall left the tunnel process"
echo PASS
exit 0
