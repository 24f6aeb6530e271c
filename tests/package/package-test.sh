#!/usr/bin/env bash
# The Debian package on this machine, from the build tree as it is:
#   package-test.sh <source dir> <build dir>
# Builds tessaway_<version>_amd64.deb (scripts/package.sh --no-build), checks it with lintian
# (no error; no warning beyond tests/package/lintian-kept.txt), desktop-file-validate and
# appstreamcli, and its file list against tests/package/expected-files.txt; installs it with
# apt-get (nothing asked; systemd told of the unit, through a stand-in as systemd does not run
# here); starts /usr/bin/tessaway as its launcher entry says, on a throwaway
# display and session, to its first frame, with a clean environment, and checks that it took its engine and files from the
# installed layout only; reaches the connection service by bus activation from the installed
# files on a private system bus that was running before the install; removes the package (the
# service stopped, its bus name gone, none of its files left) and purges it (nothing left, no
# tunnel device or route added).
# Root only: skipped (77) otherwise, or fails with TESSAWAY_REQUIRE_LAB=1 (CI). It changes the
# machine: ctest runs it alone (RESOURCE_LOCK netlab), and files that scripts/service.sh or
# scripts/run.sh installed from a build tree, at the same paths as the package's, are put back
# afterwards.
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

[ $# -eq 2 ] || { echo "usage: $0 <source dir> <build dir>" >&2; exit 2; }
src="$1"
build="$2"
here="$src/tests/package"

[ "$(id -u)" -eq 0 ] || skip "installing a package needs root"
for tool in apt-get dpkg-deb lintian desktop-file-validate appstreamcli fakeroot dh strace dbus-daemon Xvfb ip unshare; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/deps.sh)"
done
if dpkg-query -W -f='${Status}' tessaway 2>/dev/null | grep -q installed; then
  fail "a tessaway package is installed already; this test installs and purges its own"
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/tessaway-package.XXXXXX")"
backup="$work/service-sh"
mkdir -p "$backup"
bus_pid=""
made_run_systemd=0
# Files that scripts/service.sh and scripts/run.sh install from a build tree at the package's
# paths, kept aside.
shared=(/usr/share/dbus-1/system.d/com.brannox.Corlith1.conf
        /usr/share/dbus-1/system-services/com.brannox.Corlith1.service
        /usr/share/polkit-1/actions/com.brannox.corlith.policy
        /usr/share/polkit-1/actions/com.brannox.demo.unlock.policy)
cleanup() {
  local status=$?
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
lintian --allow-root --tag-display-limit 0 "$deb" >"$work/lintian" 2>&1 || true
cat "$work/lintian"
if grep -q "^E:" "$work/lintian"; then
  fail "lintian reports errors"
fi
kept="$(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$here/lintian-kept.txt" | awk '{print $1}')"
while read -r tag; do
  grep -qxF "$tag" <<<"$kept" || fail "lintian warns '$tag', which tests/package/lintian-kept.txt does not list"
done < <(sed -n 's/^W: [^ ]*: \([^ ]*\).*/\1/p' "$work/lintian" | sort -u)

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
DBUS_SYSTEM_BUS_ADDRESS="$bus_address" dbus-daemon --config-file="$work/bus/bus.conf" --nofork \
  2>"$work/bus/log" &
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
# No terminal and no frontend to ask through: anything asked would fail the install.
as_with_systemd apt-get -o "$apt_path" install -y -q --no-install-recommends "$deb" </dev/null \
  >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "apt-get install"; }
# systemd rereads its units; the service is neither enabled nor started (bus activation does).
[ "$(systemd_calls)" = "systemctl --system daemon-reload" ] ||
  fail "installing called: $(systemd_calls)"
while read -r f; do
  [ -e "$f" ] || fail "$f is not installed"
done <"$here/expected-files.txt"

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
           /usr/share/doc/tessaway /run/corlith; do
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
