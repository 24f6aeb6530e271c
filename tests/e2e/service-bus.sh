#!/usr/bin/env bash
# Runs a command with a private system-like bus on which the connection service (corlithd) is
# started by activation, as root, so that the engine in the command hands its tunnels to it:
#   service-bus.sh <source dir> <corlithd> <command> [args...]
# Meant inside lab.sh (the bus lives in the lab's folder and namespaces). The bus has the system
# bus's default policy and the service's own policy file (tests/e2e/service-bus.conf.in); the
# service logs to $LAB_DIR/corlithd.log. CORLITHD_ARGS: more options for the service (a test's
# short reconnect bound).
set -euo pipefail
src="$1"; corlithd="$2"; shift 2
[ -n "${LAB_DIR:-}" ] || { echo "service-bus.sh runs inside lab.sh" >&2; exit 1; }
dir="$LAB_DIR/service-bus"
mkdir -p "$dir/services"
sed -e "s|@DIR@|$dir|g" -e "s|@SOURCE_DIR@|$src|g" "$src/tests/e2e/service-bus.conf.in" >"$dir/bus.conf"
printf '[D-BUS Service]\nName=com.brannox.Corlith1\nExec=%s --idle-exit=5%s\nUser=root\n' "$corlithd" "${CORLITHD_ARGS:+ $CORLITHD_ARGS}" \
  >"$dir/services/com.brannox.Corlith1.service"
# (The address file of an earlier run in the same lab goes first: it could be read before this
# bus has written its own.)
rm -f "$dir/address"
dbus-daemon --config-file="$dir/bus.conf" --nofork --print-address=3 3>"$dir/address" 2>"$LAB_DIR/corlithd.log" &
bus=$!
trap 'kill $bus 2>/dev/null; wait $bus 2>/dev/null' EXIT
# (A loaded machine can take seconds to start it: the command must not run without its address.)
for _ in $(seq 600); do
  grep -q . "$dir/address" 2>/dev/null && break
  kill -0 $bus 2>/dev/null || break
  sleep 0.05
done
DBUS_SYSTEM_BUS_ADDRESS="$(head -n1 "$dir/address")"
if [ -z "$DBUS_SYSTEM_BUS_ADDRESS" ]; then
  echo "service-bus.sh: the private system bus did not start within 30 s (or ended):" >&2
  cat "$LAB_DIR/corlithd.log" >&2
  exit 1
fi
export DBUS_SYSTEM_BUS_ADDRESS
"$@"
