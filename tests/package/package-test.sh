#!/usr/bin/env bash
# The Debian package on this machine, from the build tree as it is, inside the engine lab:
#   lab.sh package-test.sh <source dir> <build dir> <engine_caller>
# Builds tessaway_<version>_amd64.deb (scripts/package.sh --no-build), checks it with lintian
# (which must run; no error; no warning beyond tests/package/lintian-kept.txt),
# desktop-file-validate and appstreamcli, and its file list against
# tests/package/expected-files.txt; installs it with apt-get (nothing asked; systemd told of the
# unit, through a stand-in as systemd does not run here); checks the installed unit with
# systemd-analyze and what its file system lets the service write (tests/package/unit-sandbox.sh);
# starts /usr/bin/tessaway as its launcher entry says, on a throwaway
# display and session, to its first frame, with a clean environment, and checks that it took its engine and files from the
# installed layout only; reaches the connection service by bus activation from the installed
# files on a private system bus that was running before the install, in the file system that the
# unit gives the service (so the service too); lets an ordinary user connect to the lab's
# gateway with the installed engine (loaded by engine_caller) through that installed service,
# authorized by polkitd from the installed action (a user without a rule is refused), with
# traffic through the tunnel and its DNS in /etc/resolv.conf, and disconnect (resolv.conf as it
# was); removes the package (the service
# stopped, its bus name gone, none of its files left) and purges it (nothing left, no tunnel
# device or route added).
# Root only: skipped (77) otherwise, or fails with TESSAWAY_REQUIRE_LAB=1 (CI). The users, the
# polkit rule and whatever the install writes to /etc stay in the lab's private /etc; the
# install itself changes the machine's /usr: ctest runs it alone (RESOURCE_LOCK netlab), and
# files that scripts/service.sh or scripts/run.sh installed from a build tree, at the same paths
# as the package's, are put back afterwards.
set -euo pipefail

skip() {
  if [ "${TESSAWAY_REQUIRE_LAB:-}" = 1 ]; then
    echo "FAIL: $* (TESSAWAY_REQUIRE_LAB=1: the package test must run)" >&2
    exit 1
  fi
  echo "SKIP: $*"
  exit 77
}
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The application's run inside the throwaway session and display (called by the main part):
#   package-test.sh --first-frame <work dir> <system bus address>
if [ "${1:-}" = "--first-frame" ]; then
  work="$2"
  bus="$3"
  cd /
  # Started as the launcher starts it: the installed entry's command, found through PATH.
  exec_line="$(sed -n 's/^Exec=//p' /usr/share/applications/com.brannox.demo.desktop)"
  [ "$exec_line" = tessaway ] || fail "the launcher entry runs '$exec_line'"
  # Nothing that points the loader or Qt anywhere: what the installed files say is all there is.
  env -i HOME="$HOME" PATH=/usr/sbin:/usr/bin:/sbin:/bin DISPLAY="$DISPLAY" \
    XDG_RUNTIME_DIR="$XDG_RUNTIME_DIR" DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS" \
    DBUS_SYSTEM_BUS_ADDRESS="$bus" QT_QPA_PLATFORM=xcb TESSAWAY_BENCH_FIRST_FRAME="$work/first-frame" \
    strace -f -qq -e trace=open,openat -e status=successful -o "$work/opened" \
    "$exec_line" >"$work/app.log" 2>&1 &
  app=$!
  for _ in $(seq 300); do
    [ -s "$work/first-frame" ] && break
    kill -0 "$app" 2>/dev/null || break
    sleep 0.1
  done
  [ -s "$work/first-frame" ] || { cat "$work/app.log" >&2; fail "no first frame within 30 s"; }
  sleep 1 # what comes just after the first frame (the tray icon, read even without a tray host)
  pid="$(pgrep -P "$app" -x tessaway || true)"
  [ -n "$pid" ] || fail "the application is not running under strace"
  cp "/proc/$pid/maps" "$work/maps"
  kill -TERM "$pid"
  status=0
  wait "$app" || status=$?
  [ "$status" -eq 0 ] || { cat "$work/app.log" >&2; fail "SIGTERM ended the application with status $status"; }
  exit 0
fi

[ $# -eq 3 ] || { echo "usage: lab.sh $0 <source dir> <build dir> <engine_caller>" >&2; exit 2; }
src="$1"
build="$2"
caller="$3"
here="$src/tests/package"

[ "$(id -u)" -eq 0 ] || skip "installing a package needs root"
[ -n "${LAB_DIR:-}" ] || skip "runs inside tests/e2e/lab.sh"
for tool in apt-get dpkg-deb lintian desktop-file-validate appstreamcli fakeroot dh strace dbus-daemon Xvfb ip unshare \
            setpriv python3 /usr/lib/polkit-1/polkitd systemd-analyze findmnt; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/deps.sh)"
done
findmnt -n -o FSTYPE /etc | grep -q overlay || fail "/etc is not the lab's private overlay"
# The engines' lock folder, /run/corlith, is the lab's own mount (the machine's, and what other
# runs left in it, stay untouched): empty now; the tunnel's lock is made in it, and the removal
# must take that back (the mount point itself no removal can take away).
mountpoint -q /run/corlith || fail "/run/corlith is not the lab's own mount"
[ -z "$(ls -A /run/corlith)" ] || fail "the lab's /run/corlith is not empty"
if dpkg-query -W -f='${Status}' tessaway 2>/dev/null | grep -q installed; then
  fail "a tessaway package is installed already; this test installs and purges its own"
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/tessaway-package.XXXXXX")"
chmod 0755 "$work" # the private bus's socket is in it, for the ordinary users too
backup="$work/service-sh"
mkdir -p "$backup"
bus_pid=""
polkit_pid=""
caller_pid=""
made_run_systemd=0
# Files that scripts/service.sh and scripts/run.sh install from a build tree at the package's
# paths, kept aside.
shared=(/usr/share/dbus-1/system.d/com.brannox.Corlith1.conf
        /usr/share/dbus-1/system-services/com.brannox.Corlith1.service
        /usr/share/polkit-1/actions/com.brannox.corlith.policy
        /usr/share/polkit-1/actions/com.brannox.demo.unlock.policy)
cleanup() {
  local status=$?
  set +e
  [ -n "$caller_pid" ] && kill "$caller_pid" 2>/dev/null
  if [ -n "$polkit_pid" ]; then
    kill "$polkit_pid" 2>/dev/null
    wait "$polkit_pid" 2>/dev/null
  fi
  if dpkg-query -W -f='${Status}' tessaway 2>/dev/null | grep -q -v not-installed; then
    DEBIAN_FRONTEND=noninteractive dpkg --purge tessaway >/dev/null 2>&1 || true
  fi
  if [ -n "$bus_pid" ]; then
    kill "$bus_pid" 2>/dev/null
    wait "$bus_pid" 2>/dev/null
  fi
  local f
  for f in "${shared[@]}"; do
    [ -e "$backup$f" ] && install -D -m 0644 "$backup$f" "$f"
  done
  [ "$made_run_systemd" = 1 ] && rmdir /run/systemd
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
for f in "${shared[@]}"; do
  if [ -e "$f" ]; then
    install -D -m 0644 "$f" "$backup$f"
    rm -f "$f"
  fi
done

echo "== package"
deb="$("$src/scripts/package.sh" --no-build "$build" | tail -n1)"
[ -f "$deb" ] || fail "scripts/package.sh wrote no package"
echo "$deb"

echo "== lintian"
# (A lintian that cannot run or check the package fails here too: tests/scripts/lintian-check-test.sh.)
"$here/lintian-check.sh" "$deb" "$here/lintian-kept.txt" || fail "lintian"

echo "== contents"
dpkg-deb -x "$deb" "$work/root"
desktop-file-validate "$work/root/usr/share/applications/com.brannox.demo.desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net "$work/root/usr/share/metainfo/com.brannox.demo.metainfo.xml" || fail "appstreamcli validate"
dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '/$' | sed 's|^\.||' | LC_ALL=C sort >"$work/files"
if ! diff -u "$here/expected-files.txt" "$work/files"; then
  fail "the package's files differ from tests/package/expected-files.txt"
fi
for f in usr/bin/tessaway usr/libexec/tessaway/corlithd usr/libexec/tessaway/corlith-tunnel \
         usr/lib/x86_64-linux-gnu/tessaway/libcorlith.so usr/lib/x86_64-linux-gnu/tessaway/libcorlith-engine.so; do
  # No run path may lead out of the system folders (an $ORIGIN one stays inside them).
  rp="$(readelf -d "$work/root/$f" | sed -n 's/.*(\(RPATH\|RUNPATH\)).*\[\(.*\)\]/\2/p')"
  case "$rp" in "" | '$ORIGIN/../lib') ;; *) fail "$f has the run path [$rp]" ;; esac
done
dpkg-deb -f "$deb" Depends | grep -q "libopenconnect5" || fail "the dependencies were not computed from the binaries"

echo "== private system bus (running before the install)"
mkdir -p "$work/bus"
sed -e "s|@DIR@|$work/bus|g" "$here/system-bus.conf.in" >"$work/bus/bus.conf"
bus_address="unix:path=$work/bus/socket"
# The bus, and with it the service that it starts and all that the service runs, in the file
# system that the package's unit gives the service (tests/package/unit-sandbox.sh --enter), as
# systemd would start it: the connect below must work with no more than that.
DBUS_SYSTEM_BUS_ADDRESS="$bus_address" "$here/unit-sandbox.sh" --enter "$work/root/lib/systemd/system/corlithd.service" \
  "$work/bus" -- dbus-daemon --config-file="$work/bus/bus.conf" --nofork 2>"$work/bus/log" &
bus_pid=$!
for _ in $(seq 100); do [ -S "$work/bus/socket" ] && break; sleep 0.05; done
bus() { dbus-send --bus="$bus_address" --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus "$@"; }
bus org.freedesktop.DBus.GetId >/dev/null || fail "the private system bus did not start"

ip -o link show | awk -F': ' '{print $2}' | LC_ALL=C sort >"$work/links-before"
ip route show table all | LC_ALL=C sort >"$work/routes-before"

# systemd does not run here: the maintainer scripts run in a mount namespace of their own where
# /run/systemd/system exists (what they test for), with systemctl and deb-systemd-invoke as
# stand-ins that note how they were called. Nothing outside that namespace sees systemd.
mkdir -p "$work/fake-systemd"
for tool in systemctl deb-systemd-invoke; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$work/systemd-calls" >"$work/fake-systemd/$tool"
  chmod +x "$work/fake-systemd/$tool"
done
# (/run/systemd itself, when missing, is made here and removed at the end.)
[ -d /run/systemd ] || { mkdir /run/systemd && made_run_systemd=1; }
as_with_systemd() {
  : >"$work/systemd-calls"
  unshare --mount -- sh -c 'mount -t tmpfs tmpfs /run/systemd && mkdir /run/systemd/system && exec "$@"' \
    as-with-systemd env PATH="$work/fake-systemd:$PATH" DEBIAN_FRONTEND=noninteractive "$@"
}
# apt-get sets dpkg's PATH itself.
apt_path="DPkg::Path=$work/fake-systemd:/usr/sbin:/usr/bin:/sbin:/bin"
systemd_calls() { sort -u "$work/systemd-calls" | paste -sd';' -; }

echo "== install"
# The lab has no network: all the package depends on must be installed already (scripts/deps.sh).
needed="$(apt-get install --simulate -q --no-install-recommends "$deb" 2>&1 </dev/null |
  sed -n 's/^Inst \([^ ]*\) .*/\1/p' | grep -vx tessaway || true)"
[ -z "$needed" ] || fail "the package needs what is not installed here (scripts/deps.sh): $(echo $needed)"
# No terminal and no frontend to ask through: anything asked would fail the install.
as_with_systemd apt-get -o "$apt_path" install -y -q --no-install-recommends "$deb" </dev/null \
  >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "apt-get install"; }
# systemd rereads its units; the service is neither enabled nor started (bus activation does).
[ "$(systemd_calls)" = "systemctl --system daemon-reload" ] ||
  fail "installing called: $(systemd_calls)"
while read -r f; do
  [ -e "$f" ] || fail "$f is not installed"
done <"$here/expected-files.txt"

echo "== the service's unit"
# What the installed unit lets the service write (tests/package/unit-sandbox.sh): its own
# paths, and nothing else of /etc, /run, /usr or /var.
sandbox=0
"$here/unit-sandbox.sh" /lib/systemd/system/corlithd.service || sandbox=$?
[ "$sandbox" -ne 77 ] || skip "the unit's sandbox cannot be built here"
[ "$sandbox" -eq 0 ] || fail "the installed unit's sandbox"

echo "== first frame of /usr/bin/tessaway"
"$src/scripts/private-session.sh" -- "$src/scripts/headless-display.sh" -- \
  "$0" --first-frame "$work" "$bus_address" || fail "the installed application"
grep -q " /usr/lib/x86_64-linux-gnu/tessaway/libcorlith.so$" "$work/maps" ||
  fail "the installed engine is not loaded: $(grep corlith "$work/maps" || echo none)"
if grep -E "($src|$build)/" "$work/opened" "$work/maps"; then
  fail "the installed application opened files of the source or build tree"
fi
grep -q '"/usr/share/tessaway/assets/images/tray_off.ico"' "$work/opened" ||
  fail "the installed application did not read its assets from /usr/share/tessaway"

echo "== the connection service by bus activation"
[ "$(bus org.freedesktop.DBus.StartServiceByName string:com.brannox.Corlith1 uint32:0 | awk '{print $2}')" -ge 1 ] ||
  fail "the bus did not start the service: $(cat "$work/bus/log")"
service_pid="$(bus org.freedesktop.DBus.GetConnectionUnixProcessID string:com.brannox.Corlith1 | awk '{print $2}')"
[ "$(readlink "/proc/$service_pid/exe")" = /usr/libexec/tessaway/corlithd ] ||
  fail "com.brannox.Corlith1 is owned by $(readlink "/proc/$service_pid/exe")"

echo "== an ordinary user's connect through the installed service"
# Two users of the lab's /etc: polkit lets the first start tunnels (a rule as an administrator
# writes it, for the installed action), not the second (the action's default for a user outside
# a local session: an administrator's password, and nobody here to type it).
users=(tswpkg tswpkgno)
uids=(4301 4302)
for i in 0 1; do
  echo "${users[$i]}:x:${uids[$i]}:${uids[$i]}::$work/home-${users[$i]}:/bin/bash" >>/etc/passwd
  echo "${users[$i]}:x:${uids[$i]}:" >>/etc/group
  install -d -o "${uids[$i]}" -g "${uids[$i]}" -m 0700 "$work/home-${users[$i]}"
done
mkdir -p /etc/polkit-1/rules.d
cat >/etc/polkit-1/rules.d/10-tessaway-package-test.rules <<'R'
polkit.addRule(function(action, subject) {
    if (action.id == "com.brannox.corlith.connect" && subject.user == "tswpkg")
        return polkit.Result.YES;
});
R
DBUS_SYSTEM_BUS_ADDRESS="$bus_address" /usr/lib/polkit-1/polkitd --no-debug >"$work/polkitd.log" 2>&1 &
polkit_pid=$!
for _ in $(seq 100); do
  bus org.freedesktop.DBus.NameHasOwner string:org.freedesktop.PolicyKit1 | grep -q true && break
  sleep 0.05
done
bus org.freedesktop.DBus.NameHasOwner string:org.freedesktop.PolicyKit1 | grep -q true ||
  fail "polkitd did not start: $(cat "$work/polkitd.log")"

# The lab's gateway that offers DNS (192.0.2.53).
request="$(python3 - "$LAB_DIR/ca.pem" "$LAB_GATEWAY:5443" <<'P'
import json, sys
print(json.dumps({"logLevel": "Info", "logPath": "", "username": "alice", "password": "alice-Secr3t",
                  "group": None, "certificate": None, "certKey": None, "caCert": open(sys.argv[1]).read(),
                  "insecureSkipVerify": False, "ciscoCompat": True, "noDtls": False, "routes": None,
                  "host": sys.argv[2], "serverCert": None, "secretKey": None,
                  "computerName": "lab-client", "deviceType": "linux"}))
P
)"
engine=/usr/lib/x86_64-linux-gnu/tessaway/libcorlith.so
# The engine as the application loads it, in a process of the user's own with nothing of root's
# environment but the bus's address.
start_caller() {
  local uid="$1" home="$2"
  coproc CALLER {
    exec setpriv --reuid="$uid" --regid="$uid" --init-groups \
      env -i HOME="$home" PATH=/usr/bin:/bin DBUS_SYSTEM_BUS_ADDRESS="$bus_address" \
      "$caller" "$engine" 2>&1
  }
  caller_pid=$CALLER_PID
  next ready >/dev/null || fail "the engine did not start as uid $uid"
}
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
end_caller() {
  eval "exec ${CALLER[1]}>&-"
  local status=0
  wait "$caller_pid" || status=$?
  caller_pid=""
  [ "$status" -eq 0 ] || fail "engine_caller ended with status $status"
}
json() { python3 -c 'import json,sys; print(json.loads(sys.argv[1]).get(sys.argv[2], ""))' "$2" "$1"; }
as_user() {
  local uid="$1"
  shift
  setpriv --reuid="$uid" --regid="$uid" --init-groups "$@"
}
as_user "${uids[1]}" test -x "$caller" || fail "an ordinary user cannot run $caller (the build folder must be readable)"
routes_before_connect="$(ip route show table all)"
resolv_before="$(cat /etc/resolv.conf)"

# Refused: polkit says no to the user without a rule, and no tunnel is made.
start_caller "${uids[1]}" "$work/home-${users[1]}"
send "connect $request"
refused="$(next "closing ")" || fail "the refused connect did not return"
echo "refused: $refused"
[ -n "$refused" ] || fail "the user without polkit's yes connected"
end_caller
grep -q "(uid ${uids[1]}) was not authorized" "$work/bus/log" ||
  fail "the service did not note polkit's no: $(cat "$work/bus/log")"

# Allowed: the tunnel is the installed service's, made for this user.
start_caller "${uids[0]}" "$work/home-${users[0]}"
engine_pid="$caller_pid"
send "connect $request"
state="" report=""
for _ in $(seq 100); do
  send status
  report="$(next "status ")" || fail "no status answer"
  state="$(json state "$report")"
  [ "$state" = connected ] && break
  sleep 0.2
done
[ "$state" = connected ] || fail "no tunnel: last status $report; the bus's log: $(cat "$work/bus/log")"
device="$(json device "$report")"
echo "connected on $device"
# The engine that ran is the installed one, and nothing of the build tree but the driver itself.
grep -q " $engine$" "/proc/$engine_pid/maps" || fail "the user's process did not load $engine"
if grep -E "($src|$build)/" "/proc/$engine_pid/maps" | grep -v " $caller$"; then
  fail "the user's engine loaded files of the source or build tree"
fi
# The service that carries the tunnel is the installed one, root's, started by the bus, and so
# are its tunnel processes.
service_pid="$(bus org.freedesktop.DBus.GetConnectionUnixProcessID string:com.brannox.Corlith1 | awk '{print $2}')"
[ "$(readlink "/proc/$service_pid/exe")" = /usr/libexec/tessaway/corlithd ] ||
  fail "com.brannox.Corlith1 is owned by $(readlink "/proc/$service_pid/exe")"
[ "$(stat -c %u "/proc/$service_pid")" = 0 ] || fail "the service does not run as root"
# (The bus names itself, its address and id, in the environment of what it activates.)
tr '\0' '\n' <"/proc/$service_pid/environ" | grep -qE "^DBUS_STARTER_ADDRESS=$bus_address(,guid=.*)?$" ||
  fail "the service was not started by the private bus's activation"
children="$(pgrep -P "$service_pid" || true)"
tunnel_exes="$(for p in $children; do readlink "/proc/$p/exe"; done | sort -u)"
[ "$tunnel_exes" = /usr/libexec/tessaway/corlith-tunnel ] ||
  fail "the service's tunnel processes run: ${tunnel_exes:-nothing}"
for p in "$service_pid" $children; do
  if grep -E "($src|$build)/" "/proc/$p/maps"; then
    fail "the service (pid $p) loaded files of the source or build tree"
  fi
done
[ -e /run/corlith/tunnel.lock ] || fail "no tunnel lock in /run/corlith"
# The tunnel's DNS, in /etc/resolv.conf, which is all of /etc that the unit lets it write (so
# rewritten in place), the previous contents kept in /run/corlith.
grep -qx "nameserver 192.0.2.53" /etc/resolv.conf ||
  fail "the service did not set the tunnel's DNS under its unit: $(cat /etc/resolv.conf); $(grep -i dns "$work/bus/log")"
[ "$(cat /run/corlith/resolv.conf.backup)" = "$resolv_before" ] || fail "no copy of resolv.conf's contents in /run/corlith"
# A round trip to the gateway's tunnel address, as the user (a refused TCP connection is an
# answer), counted on the device both ways.
sent_before="$(cat "/sys/class/net/$device/statistics/tx_packets")"
received_before="$(cat "/sys/class/net/$device/statistics/rx_packets")"
as_user "${uids[0]}" env -i PATH=/usr/bin:/bin /usr/bin/python3 -c '
import socket
s = socket.socket()
s.settimeout(3)
try:
    s.connect(("10.79.0.1", 1))
except ConnectionRefusedError:
    pass
' || fail "no answer through the tunnel from the gateway"
[ "$(cat "/sys/class/net/$device/statistics/tx_packets")" -gt "$sent_before" ] ||
  fail "the traffic did not take the tunnel"
[ "$(cat "/sys/class/net/$device/statistics/rx_packets")" -gt "$received_before" ] ||
  fail "the gateway's answer did not come through the tunnel"

send disconnect
next disconnected >/dev/null || fail "no answer to disconnect"
closing="$(next "closing ")" || fail "vpnConnect did not return"
[ -z "$closing" ] || fail "closing message after a disconnect: $closing"
end_caller
for _ in $(seq 50); do ip link show "$device" >/dev/null 2>&1 || break; sleep 0.1; done
ip link show "$device" >/dev/null 2>&1 && fail "the tun device $device outlived the tunnel"
[ "$(ip route show table all)" = "$routes_before_connect" ] || fail "routes left behind by the tunnel"
[ "$(cat /etc/resolv.conf)" = "$resolv_before" ] || fail "resolv.conf was not put back: $(cat /etc/resolv.conf)"
[ ! -e /run/corlith/resolv.conf.backup ] || fail "resolv.conf's copy was left in /run/corlith"
# The service stays for its idle time: the removal is what ends it.
kill -0 "$service_pid" 2>/dev/null || fail "the service ended before the removal"
kill "$polkit_pid"
wait "$polkit_pid" 2>/dev/null || true
polkit_pid=""

echo "== remove"
as_with_systemd apt-get -o "$apt_path" remove -y -q tessaway </dev/null >"$work/remove.log" 2>&1 ||
  { cat "$work/remove.log"; fail "apt-get remove"; }
# Under systemd the unit is stopped, and systemd forgets it.
[ "$(systemd_calls)" = "deb-systemd-invoke stop corlithd.service;systemctl --system daemon-reload" ] ||
  fail "removing called: $(systemd_calls)"
for _ in $(seq 50); do kill -0 "$service_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$service_pid" 2>/dev/null && fail "the connection service still runs after the removal"
bus org.freedesktop.DBus.NameHasOwner string:com.brannox.Corlith1 | grep -q false ||
  fail "com.brannox.Corlith1 still has an owner after the removal"
left() {
  local f found=0
  while read -r f; do
    if [ -e "$f" ]; then echo "left: $f" >&2; found=1; fi
  done <"$here/expected-files.txt"
  for f in /usr/lib/x86_64-linux-gnu/tessaway /usr/libexec/tessaway /usr/share/tessaway \
           /usr/share/doc/tessaway; do
    if [ -e "$f" ]; then echo "left: $f" >&2; found=1; fi
  done
  for f in /run/corlith/*; do
    if [ -e "$f" ]; then echo "left: $f" >&2; found=1; fi
  done
  return $found
}
left || fail "files of the package are left after the removal"

echo "== purge"
as_with_systemd apt-get -o "$apt_path" purge -y -q tessaway </dev/null >"$work/purge.log" 2>&1 ||
  { cat "$work/purge.log"; fail "apt-get purge"; }
if dpkg-query -W -f='${Status}\n' tessaway 2>/dev/null | grep -qv "not-installed"; then
  fail "dpkg still knows tessaway: $(dpkg-query -W -f='${Status}' tessaway)"
fi
left || fail "files of the package are left after the purge"
ip -o link show | awk -F': ' '{print $2}' | LC_ALL=C sort >"$work/links-after"
ip route show table all | LC_ALL=C sort >"$work/routes-after"
diff -u "$work/links-before" "$work/links-after" || fail "network devices changed"
diff -u "$work/routes-before" "$work/routes-after" || fail "routes changed"
echo "PASS"
